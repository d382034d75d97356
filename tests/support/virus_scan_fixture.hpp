#pragma once
// The folder the virus scan tests scan: an instance ("pack") whose mods
// folder holds a mod, a switched-off mod and a file that is not a mod, and
// a tools folder beside it for the stand-in scanner.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {

class VirusScanTest : public ::testing::Test {
 protected:
  VirusScanTest() {
    put(mods() / "a.jar", "PK a");
    put(mods() / "b.jar.disabled", "PK b");
    put(mods() / "notes.txt", "not a mod");
  }
  std::filesystem::path instance() const { return dir_.path() / "pack"; }
  std::filesystem::path mods() const { return instance() / "mods"; }
  std::filesystem::path tools() const { return dir_.path() / "tools"; }

  TempDir dir_;
};

}  // namespace kelvo::testing
