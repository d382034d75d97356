#pragma once
// Where the real published files are, looked up when the tests run:
// $KELVO_REALDATA_DIR, else ../shared/realdata beside the source root. A
// clone on its own has no such folder; tests that need it begin with
// KELVO_REQUIRE_REALDATA() and are skipped there with a message naming it.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::testing {

// The folder looked for, whether or not it exists.
inline std::filesystem::path realdata_path(const std::filesystem::path& relative = {}) {
  std::filesystem::path folder = std::filesystem::path(KELVO_SOURCE_DIR).parent_path() / "shared" / "realdata";
  if (const char* env = std::getenv("KELVO_REALDATA_DIR"); env != nullptr && *env != '\0') folder = env;
  return relative.empty() ? folder : folder / relative;
}

// The folder of real published files; nullopt when it does not exist.
// Tests that need it skip with `realdata_missing()` as their message.
inline std::optional<std::filesystem::path> realdata_folder() {
  std::error_code ec;
  auto folder = realdata_path();
  if (std::filesystem::is_directory(folder, ec)) return folder;
  return std::nullopt;
}

// The files of the real folder `relative` whose names end in `suffix`, in
// name order; none where the folder is absent.
inline std::vector<std::filesystem::path> realdata_files(const std::filesystem::path& relative,
                                                         std::string_view suffix) {
  std::vector<std::filesystem::path> out;
  auto folder = realdata_folder();
  if (!folder) return out;
  for (const auto& entry : std::filesystem::directory_iterator(*folder / relative))
    if (entry.path().filename().string().ends_with(suffix)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string realdata_missing() {
  return "the real published files are absent: set KELVO_REALDATA_DIR or provide " + realdata_path().string();
}

}  // namespace kelvo::testing

#define KELVO_REQUIRE_REALDATA()            \
  if (!::kelvo::testing::realdata_folder()) \
  GTEST_SKIP() << ::kelvo::testing::realdata_missing()
