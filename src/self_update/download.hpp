#pragma once
// The installer download: the verified manifest's installer, streamed by the
// launcher's one downloader into the private update folder, capped, checked
// against the manifest's SHA-256, and only then given its name
// "kelvo-launcher-update-{cleaned version}.run".
//
// The update folder is a 0700 folder in the user's cache (never the shared
// temporary folder), so no other user can swap the installer between the
// checksum and the hand-off.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "self_update/manifest.hpp"
#include "self_update/settings.hpp"

namespace kelvo::self_update {

inline constexpr std::uint64_t kMaxInstallerBytes = 314'572'800;  // 300 MiB

// The download's client: user agent "KelvoLauncher-Updater".
http::Client make_download_client();

// The update folder: {cache}/dev.kelvo.launcher/launcher-updates. Creates
// nothing.
Result<std::filesystem::path> update_folder();
// Creates the update folder when missing and narrows it to 0700; refuses a
// link or a folder of another user in its place.
Result<std::filesystem::path> prepare_update_folder();

// {folder}/kelvo-launcher-update-{cleaned version}.run
std::filesystem::path installer_path(const std::filesystem::path& folder, std::string_view version);

// One message of the download's channel: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}} or {"event":"Finished"}.
using DownloadEvents = std::function<void(const json::Json&)>;

struct DownloadOptions {
  std::filesystem::path folder;                    // the update folder
  std::uint64_t max_bytes = kMaxInstallerBytes;    // declared and received
};

// Verifies `manifest`, downloads its installer and answers the installer's
// path. Every failure answers one sentence and leaves no partial file.
Result<std::filesystem::path> download_launcher_update(const http::Client& client,
                                                       const LauncherUpdateManifest& manifest,
                                                       const UpdateSettings& settings,
                                                       const DownloadOptions& options,
                                                       const DownloadEvents& events);

}  // namespace kelvo::self_update
