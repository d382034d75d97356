#pragma once
// The BTD6 Mod Helper, which every modded start needs: fetched from the
// latest release of its project on the code host, checked (allow-listed
// address, size, the release's SHA-256), scanned like any mod, installed as
// Mods/Btd6ModHelper.dll, and tied to the game build by a build record:
//   <data>/security/btd6-helper-build.json
//   {"game_build_id":"15770385","sha256":"…"}        (compact, no line feed)

#include <filesystem>
#include <optional>
#include <string>

#include "btd6/installation.hpp"
#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::btd6 {

inline constexpr std::uint64_t kMaxModHelperBytes = 67108864;  // 64 MiB

struct Btd6HelperStamp {
  std::optional<std::string> game_build_id;
  std::string sha256;
};
std::string write_helper_stamp(const Btd6HelperStamp& stamp);
Result<Btd6HelperStamp> read_helper_stamp(const json::Record& record);

// Installs the latest helper into `game_dir`'s Mods folder and writes the
// build record. Errors are the sentences of each step (the release request,
// the allow-list, the digest, the download, the scan, the copy, the record).
Status install_btd6_mod_helper(const AppHandle& app, const std::filesystem::path& game_dir);

// True when the build record names the current game build and the digest of
// the installed helper. Only an unresolvable record path is an error.
Result<bool> is_mod_helper_current(const AppHandle& app, const Btd6Installation& installation,
                                   const std::filesystem::path& game_dir);

}  // namespace kelvo::btd6
