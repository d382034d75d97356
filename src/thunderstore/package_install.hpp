#pragma once
// One resolved package from its address to its files in a profile: the
// address rules, the download into the preparation's staging folder, the
// extraction (libarchive, every entry checked and counted while it is
// written), and the placement of its files in the BepInEx layout.
//
// The profile is seen by the game through Wine, where names differ only by
// letter case name one file. Placement therefore folds case: a path whose
// folders or file already exist under another case (`BepInEx/Plugins`)
// lands in them instead of beside them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/download.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/url.hpp"
#include "thunderstore/games.hpp"
#include "thunderstore/resolution.hpp"

namespace kelvo::thunderstore {

inline constexpr std::uint64_t kMaxPackageArchiveBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxProfileDownloadBytes = 2ull << 30;
inline constexpr std::size_t kMaxPackageEntries = 20000;
inline constexpr std::uint64_t kMaxExtractedBytes = 2ull << 30;

// Every text non-empty and of ASCII letters, digits, '-', '.', '_'.
bool check_safe_package_ids(std::span<const std::string_view> ids);

// The CDN's package archives: a trusted CDN address without query or
// fragment whose path is /live/repository/packages/….zip.
bool is_trusted_package_cdn_url(const url::Url& u);
// A package's download address: the site's /package/download/<owner>/<name>/<version>
// (safe segments, empty ones ignored) or a CDN archive address.
bool is_trusted_package_url(std::string_view text);

// At most this many redirects lead from a download address to its archive.
inline constexpr int kMaxPackageRedirects = 5;

// The download of package `n` of a preparation into
// <packages>/package-<n>.zip, for the one downloader (alone or in a batch):
// a site-host address must answer with a redirect to a CDN archive, every
// hop is checked, the body is capped at 256 MiB. Fails with "<id> uses an
// untrusted download URL (<address>)." before any request.
Result<download::Job> plan_package_download(const ResolvedPackage& package, std::size_t n,
                                            const std::filesystem::path& packages_dir);
// The sentence of a failed package download, naming the package by its
// version id; the failure's details stay in the context.
Error package_download_error(const ResolvedPackage& package, const download::DownloadError& failure);
// Adds one archive's size to a preparation's running total (saturating);
// past `cap`: "The resolved modpack exceeds Kelvo's profile size limit.".
Status add_to_profile_total(std::uint64_t& total, std::uint64_t bytes, std::uint64_t cap = kMaxProfileDownloadBytes);

// Downloads package `n` on its own (plan_package_download, then the one
// downloader), adding its size to `total` (the whole preparation's 2 GiB
// cap).
Result<std::filesystem::path> download_package(const http::Client& client, const ResolvedPackage& package,
                                               std::size_t n, const std::filesystem::path& packages_dir,
                                               std::uint64_t& total);

// Extracts a ZIP archive into `folder` (which must exist). Every entry name
// is read with `\` as a folder separator and refused when it is absolute,
// has a drive, ':' or '..'; links and special files are refused; at most
// 20,000 entries are listed, and files and folders are counted, and bytes
// summed, while they are written, so a bomb stops at its cap before the
// disk fills.
struct ExtractLimits {
  std::size_t entries = kMaxPackageEntries;
  std::uint64_t bytes = kMaxExtractedBytes;
};
Status extract_thunderstore_package(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                    const ExtractLimits& limits = {});

// Every file below `folder` (links included, not followed), relative to
// `root`, depth first with each folder's entries in name order.
Status list_staged_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                         std::vector<std::filesystem::path>& out);

// A profile being assembled, whose paths are matched ignoring ASCII case:
// placing `bepinex/plugins/X/a.dll` where `BepInEx/Plugins` exists writes
// into `BepInEx/Plugins/X/a.dll`. It remembers the folders it has seen, so
// it is meant for a folder only it writes to.
class ProfileTree {
 public:
  explicit ProfileTree(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // The path `relative` takes in the tree: each existing component under
  // any letter case, the rest as given.
  std::filesystem::path resolve(const std::filesystem::path& relative);
  // Copies `source` to `relative` (folded as above), making its folders and
  // replacing a file there; adds one to `counter`.
  Status copy_file(const std::filesystem::path& source, const std::filesystem::path& relative,
                   std::uint64_t& counter);
  // The same for a file of an extraction folder that is discarded after:
  // renamed into place (the staging folder holds both, so no byte is
  // written twice), copied where the system refuses the rename.
  Status move_file(const std::filesystem::path& source, const std::filesystem::path& relative,
                   std::uint64_t& counter);

 private:
  // Lower-cased relative folder → its entries (lower-cased name → name).
  using Names = std::unordered_map<std::string, std::string>;
  Names& entries_of(const std::string& folder_key, const std::filesystem::path& folder);
  std::filesystem::path root_;
  std::unordered_map<std::string, Names> folders_;
};

// Places the files of one extracted package into `target` by the BepInEx
// layout: the loader pack's loader folder at the root, `config` shared,
// `core`, `plugins`, `monomod` and `patchers` under a folder of the
// package's own, .mm.dll files to monomod, everything else to plugins.
// `move`: the extraction folder is consumed (its files renamed into place).
enum class PlaceFiles { copy, move };
Status install_package_into_profile(const std::filesystem::path& extracted, ProfileTree& target,
                                    const ResolvedPackage& package, const ThunderstoreGame& game,
                                    std::uint64_t& counter, PlaceFiles place = PlaceFiles::copy);

}  // namespace kelvo::thunderstore
