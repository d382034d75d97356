#pragma once
// Shared pieces of the diagnostics tests: a temporary home whose launcher
// data folder the application handle resolves, file and JAR writers, and a
// matcher for the exact sentence of a failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "platform/folders.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::testing {

// Writes a file (creating parents) and returns its path.
inline std::filesystem::path put(const std::filesystem::path& p, std::string_view content = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JAR with the given entries (name → bytes).
inline std::string jar_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipBuilder b;
  for (const auto& [name, content] : entries) b.add(name, content);
  return b.build();
}

inline std::filesystem::path put_jar(const std::filesystem::path& p,
                                     const std::vector<std::pair<std::string, std::string>>& entries) {
  return put(p, jar_bytes(entries));
}

// A minimal fabric.mod.json; `extra` is spliced in as further members.
inline std::string fabric_mod(std::string_view id, std::string_view version, std::string_view extra = "") {
  std::string s = "{\"schemaVersion\":1,\"id\":\"" + std::string(id) + "\",\"version\":\"" + std::string(version) + "\"";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// A minimal Forge/NeoForge mods.toml with one mod and its dependencies
// (each a TOML table body such as `modId="forge"\nmandatory=true`).
inline std::string toml_mod(std::string_view id, std::string_view version,
                            const std::vector<std::string>& dependencies = {}) {
  std::string s = "modLoader=\"javafml\"\nloaderVersion=\"[1,)\"\nlicense=\"MIT\"\n[[mods]]\nmodId=\"" +
                  std::string(id) + "\"\nversion=\"" + std::string(version) + "\"\n";
  for (const auto& d : dependencies) s += "[[dependencies." + std::string(id) + "]]\n" + d + "\n";
  return s;
}

// Every path below `root` with its kind, for "nothing was created" checks.
inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary home and an application handle resolving the launcher data
// folder inside it.
class DiagnosticsTest : public ::testing::Test {
 protected:
  DiagnosticsTest() {
    app_.set_data_folder_resolver([] { return kelvo::platform::launcher_data_folder(); });
  }

  AppHandle& app() { return app_; }
  std::filesystem::path data() const { return home_.launcher_data(); }
  std::filesystem::path instance(const std::string& id) const { return data() / "instances" / id; }
  std::filesystem::path root() const { return home_.root(); }

 private:
  TempHome home_;
  AppHandle app_{2, 2};
};

}  // namespace kelvo::testing
