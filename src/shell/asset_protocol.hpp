#pragma once
// The asset protocol: the page loads local files of the launcher data folder
// (skins, screenshots) through it, within the scope of the two allow-list
// patterns `skins/**` and `instances/**` and nothing else. A path is taken
// only when it is absolute, has no `.` or `..` component, lies inside one of
// the scope folders after canonicalisation and passes no symbolic link below
// the data folder. The client bridge's token file is never served.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::shell {

// The address prefix of the asset protocol in headless mode (the window uses
// its own scheme).
inline constexpr std::string_view kHeadlessAssetPrefix = "/__kelvo/asset/";
inline constexpr std::uint64_t kMaxAssetFileBytes = 256ull * 1024 * 1024;

enum class AssetRefusal { forbidden, not_found };

struct LocalFile {
  std::string body;
  std::string mime;
};

struct AssetProtocolError {
  AssetRefusal kind;
  std::string message;
};

class AssetScope {
 public:
  // `patterns` relative to `data_folder`, each "<folder>/**".
  AssetScope(std::filesystem::path data_folder, const std::vector<std::string>& patterns);

  // Checks `path` (already percent-decoded) against the scope.
  std::expected<std::filesystem::path, AssetProtocolError> check(std::string_view path) const;
  // Checks and reads the file.
  std::expected<LocalFile, AssetProtocolError> read(std::string_view path) const;

 private:
  std::filesystem::path data_folder_;
  std::vector<std::filesystem::path> roots_;
};

}  // namespace kelvo::shell
