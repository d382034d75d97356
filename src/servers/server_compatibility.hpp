#pragma once
// Exact-file server compatibility: a deployment's mods whose side could not
// be read from the jar ("unknown") are looked up on Modrinth by the SHA-512
// of their exact file. A release that holds that very file, for the
// deployment's Minecraft version and loader, gives the side its author
// declared (or else its project's), with a warning that it is no runtime
// guarantee. The lookup never fails: whatever goes wrong leaves mods
// "unknown". It keeps nothing between lookups.
//
// What an author declared is read by the catalogue's Modrinth reader, handed
// in as `ModrinthSides` (the catalogue builds on this feature, so it cannot
// be called from here directly).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/json.hpp"

namespace kelvo::servers {

inline constexpr std::string_view kExactFileWarning =
    "Exact file matched an author-declared Modrinth environment. Not a runtime guarantee.";
inline constexpr std::size_t kLookupBatch = 50;
inline constexpr std::uint64_t kLookupBodyLimit = 4 * 1024 * 1024;
inline constexpr std::uint64_t kLookupFileLimit = 512ull * 1024 * 1024;

// The catalogue's readers of a Modrinth release or project.
struct ModrinthSides {
  // "server", "client" or nothing (content::parse_modrinth_environment).
  std::optional<std::string_view> (*declared_side)(const json::Value& object) = nullptr;
  // The project to ask about a release without a declared side
  // (content::modrinth_version_project_id).
  std::optional<std::string> (*project_to_ask)(const json::Value& release) = nullptr;
};

struct UnknownSideMod {
  std::filesystem::path file;
  std::uint64_t index = 0;
  std::string sha256;
};

struct ExactFileHash {
  std::uint64_t index = 0;
  std::string sha512;
};

// Each mod in order, read once in 64 KiB blocks for both digests; a file that
// cannot be read, exceeds 512 MiB or no longer has its recorded SHA-256 is
// left out.
std::vector<ExactFileHash> hash_unknown_side_mods(const std::vector<UnknownSideMod>& mods);

// The ids of the projects to ask about, from a version-by-hashes answer, in
// key order (not de-duplicated).
std::vector<std::string> collect_lookup_project_ids(const json::Value& answer, const ModrinthSides& sides);

// The requests: batches of 50 hashes until `deadline`, each answer checked
// against the version and loader; `resolved(index, side)` is called for each
// match as soon as its batch is read, so an abandoned lookup keeps what it
// set.
void lookup_exact_files(const std::vector<ExactFileHash>& hashes, std::string_view game_version,
                        std::string_view loader, const ModrinthSides& sides,
                        std::chrono::steady_clock::time_point deadline,
                        const std::function<void(std::uint64_t index, std::string_view side)>& resolved);

// Waits for `work` on the application's blocking pool (inline without one).
void run_on_blocking_pool(AppHandle* app, const std::function<void()>& work);

// The whole lookup over a deployment's file list, changed in place. `File`
// has `path` (relative, "/"-separated), `side` and `sha256` texts and a
// `warning` (text or optional text). Only files whose side is "unknown" and
// whose path begins with "mods/" are looked up; nothing is requested when
// there are none. No batch is sent after `give_up_at` (the caller's own
// limit; 45 seconds from the call by default), so a lookup ends at most one
// 12-second request after it.
template <class File>
void lookup_server_compatibility(
    AppHandle* app, const std::filesystem::path& instance_folder, std::vector<File>& files,
    std::string_view game_version, std::string_view loader, const ModrinthSides& sides,
    std::chrono::steady_clock::time_point give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(45)) {
  std::vector<UnknownSideMod> mods;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (f.side == "unknown" && std::string_view(f.path).starts_with("mods/"))
      mods.push_back({instance_folder / f.path, i, f.sha256});
  }
  if (mods.empty()) return;
  std::vector<ExactFileHash> hashes;
  run_on_blocking_pool(app, [&] { hashes = hash_unknown_side_mods(mods); });
  const auto deadline = std::min(give_up_at, std::chrono::steady_clock::now() + std::chrono::seconds(45));
  lookup_exact_files(hashes, game_version, loader, sides, deadline, [&](std::uint64_t index, std::string_view side) {
    files[index].side = std::string(side);
    files[index].warning = std::string(kExactFileWarning);
  });
}

}  // namespace kelvo::servers
