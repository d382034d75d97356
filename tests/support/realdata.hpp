#pragma once
// Where the real published files are, looked up at run time.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::testing {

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

}  // namespace kelvo::testing
