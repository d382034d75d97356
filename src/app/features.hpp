#pragma once
// The features of the application as the one list in features.cpp: each
// registers its commands, and may start with the application (after the
// launcher data folder exists) and stop before its runtime is joined.

#include <span>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/staging.hpp"

namespace kelvo::app {

struct Feature {
  std::string_view name;                        // its folder under src/
  void (*register_commands)(CommandTable& table);
  Status (*start)(AppHandle& app);              // nullptr: nothing to start
  void (*stop)(AppHandle& app);                 // nullptr: nothing to stop
  // The folders it stages in, swept at start-up; nullptr: none of its own.
  std::vector<fs::StagingPlace> (*staging)();
};

// Every feature, in the order they build on each other: started in this
// order, stopped in the reverse.
std::span<const Feature> features();

}  // namespace kelvo::app
