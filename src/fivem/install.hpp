#pragma once
// The FXServer installation: the recommended build of this platform, located
// from the data embedded in the build page of the server-build host, and the
// official server data, both downloaded into a fresh staging folder
// `install-<uuid>` of the FiveM folder under their size caps, unpacked with
// libarchive (entry names checked first; symbolic links kept only when they
// stay inside the unpacked tree, others and special files not made; hard
// links only to files of the tree; executable bits kept) and moved into the FiveM
// folder: a folder that is not there yet with one rename that never
// replaces, else merged by adding only missing files. Every file the merge
// adds is written to a temporary and renamed, so a file that is there is
// whole and an interrupted run is repaired by the next one.
//
// FiveM folder layout: `server` (the build), `server-data` (the top folder of
// the server-data archive), `server-data/resources/[kelvo]` (the launcher's
// and the user's resources).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "fivem/build.hpp"

namespace kelvo::fivem {

inline constexpr std::uint64_t kMaxBuildArchiveBytes = 1'500'000'000;
inline constexpr std::uint64_t kMaxServerDataBytes = 200'000'000;
inline constexpr std::string_view kNextDataOpen = "<script id=\"__NEXT_DATA__\" type=\"application/json\">";

// `server` and the mapmanager manifest of `server-data` in `fivem_folder`.
bool fxserver_installed(const FxServerBuild& build, const std::filesystem::path& fivem_folder);
bool fivem_server_data_installed(const std::filesystem::path& fivem_folder);

// The build's address from the page text: the embedded data's value at the
// build's pointer, accepted only as https on `build_host` with a path ending
// in "/" + the archive name.
Result<std::string> recommended_build_url(std::string_view page, const FxServerBuild& build,
                                          std::string_view build_host);

// Downloads `address` (https on `host` only) into `target` with at most
// `limit` bytes.
Status download_fivem_file(const http::Client& client, std::string_view address, std::string_view host,
                           const std::filesystem::path& target, std::uint64_t limit);

// Unpacks an archive (tar.xz, 7z or ZIP) into `destination` (made when
// missing). Every entry name is checked before anything is made.
Status extract_fivem_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Adds to `target` what `source` has and `target` lacks; links are copied as
// links, files through a temporary and a rename.
Status copy_missing_files(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves `from` to `to` with one rename when nothing is at `to`; else merges.
Status place_folder(const std::filesystem::path& from, const std::filesystem::path& to);

// install_fivem_server's work: nothing when installed, else the whole run,
// sending the three steps on "fivem-install-progress".
Status find_recommended_fxserver_build(AppHandle& app);

}  // namespace kelvo::fivem
