#pragma once
// Shared pieces of the instance tests: a temporary home whose launcher data
// folder the application handle resolves, small tree builders, and a matcher
// for the exact sentence of a failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "platform/folders.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {

// A temporary home and an application handle resolving the launcher data
// folder inside it.
class InstanceTest : public ::testing::Test {
 protected:
  InstanceTest() {
    app_.set_data_folder_resolver([] { return kelvo::platform::launcher_data_folder(); });
  }

  AppHandle& app() { return app_; }
  std::filesystem::path data() const { return home_.launcher_data(); }
  std::filesystem::path instance(const std::string& id) const { return data() / "instances" / id; }
  std::filesystem::path root() const { return home_.root(); }

  // Writes a file (creating parents) and returns its path.
  static std::filesystem::path put(const std::filesystem::path& p, std::string_view content = "x") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in a folder, sorted.
  static std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TempHome home_;
  AppHandle app_{1, 1};
};

}  // namespace kelvo::testing
