#pragma once
// Shared pieces of the diagnostics tests: a temporary home whose launcher
// data folder the application handle resolves, file and JAR writers, and a
// matcher for the exact sentence of a failure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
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

// A JAR of `count` empty stored entries ("e0000000", …), written by hand so it
// can declare more than 65,535 entries (a ZIP64 end record then carries the
// count). `comment` goes into the end record's comment.
inline std::string many_entry_jar(std::uint64_t count, std::string_view comment = "") {
  auto le = [](std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string body, directory;
  for (std::uint64_t i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "e%07llu", static_cast<unsigned long long>(i));
    const std::uint64_t offset = body.size();
    le(body, 0x04034b50, 4);
    le(body, 20, 2);
    le(body, 0, 2);   // flags
    le(body, 0, 2);   // stored
    le(body, 0, 4);   // time, date
    le(body, 0, 4);   // crc of nothing
    le(body, 0, 8);   // sizes
    le(body, 8, 2);
    le(body, 0, 2);
    body += name;
    le(directory, 0x02014b50, 4);
    le(directory, 20, 2);
    le(directory, 20, 2);
    le(directory, 0, 2);
    le(directory, 0, 2);
    le(directory, 0, 4);
    le(directory, 0, 4);
    le(directory, 0, 8);
    le(directory, 8, 2);
    le(directory, 0, 2);  // extra
    le(directory, 0, 2);  // comment
    le(directory, 0, 2);  // disk
    le(directory, 0, 2);  // internal attributes
    le(directory, 0, 4);  // external attributes
    le(directory, offset, 4);
    directory += name;
  }
  std::string out = body + directory;
  const std::uint64_t directory_offset = body.size();
  const bool zip64 = count > 0xfffe;
  if (zip64) {
    const std::uint64_t record = out.size();
    le(out, 0x06064b50, 4);
    le(out, 44, 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, count, 8);
    le(out, count, 8);
    le(out, directory.size(), 8);
    le(out, directory_offset, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, record, 8);
    le(out, 1, 4);
  }
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, zip64 ? 0xffff : count, 2);
  le(out, zip64 ? 0xffff : count, 2);
  le(out, directory.size(), 4);
  le(out, directory_offset, 4);
  le(out, comment.size(), 2);
  out += comment;
  return out;
}

// An end record claiming `count` entries of a directory that is not there,
// for planting in a comment.
inline std::string claimed_end_record(std::uint16_t count) {
  std::string out = "PK\x05\x06";
  auto le = [&out](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(0, 2);
  le(0, 2);
  le(count, 2);
  le(count, 2);
  le(0, 4);
  le(0, 4);
  le(0, 2);
  return out;
}

// The folder of real published files: $KELVO_REALDATA_DIR, else
// ../shared/realdata beside the source tree; nullopt when neither exists.
// Tests that need it skip with `realdata_missing()` as their message.
inline std::optional<std::filesystem::path> realdata_folder() {
  std::error_code ec;
  if (const char* env = std::getenv("KELVO_REALDATA_DIR"); env != nullptr && *env != '\0') {
    if (std::filesystem::is_directory(env, ec)) return std::filesystem::path(env);
    return std::nullopt;
  }
  const auto beside = std::filesystem::path(KELVO_SOURCE_DIR).parent_path() / "shared" / "realdata";
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return std::nullopt;
}

inline std::string realdata_missing() {
  return "the real published files are absent: set KELVO_REALDATA_DIR or provide " +
         (std::filesystem::path(KELVO_SOURCE_DIR).parent_path() / "shared" / "realdata").string();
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
