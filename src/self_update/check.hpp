#pragma once
// The release check: the latest release of the launcher's repository, its
// signed manifest, and whether that manifest offers a newer version.
//
// The primary route asks the release API for the latest release and fetches
// the manifest attached to it; when any step of it fails, the fixed
// "latest download" address of the manifest is tried. Whatever route gave
// the manifest, it is verified before its version is compared.
//
// A release as the API answers it (other members ignored):
//   {"tag_name":"app-v0.9.1","draft":false,"prerelease":false,
//    "assets":[{"name":"kelvo-update.json","browser_download_url":"https://github.com/…/kelvo-update.json"}]}

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/http.hpp"
#include "self_update/manifest.hpp"
#include "self_update/settings.hpp"

namespace kelvo::self_update {

// The client of one check: user agent "KelvoLauncher-Updater/" + the version.
http::Client make_check_client(const std::string& running_version);

// The manifest asset's address of the latest release, or the sentence of
// the first failing step.
Result<std::string> fetch_latest_release(const http::Client& client, const UpdateSettings& settings);

// The manifest at `address` (unverified), or a sentence.
Result<LauncherUpdateManifest> fetch_update_manifest(const http::Client& client, const UpdateSettings& settings,
                                                     const std::string& address);

// The verified manifest when it offers a version newer than
// `running_version`, nullopt when it does not, or a sentence.
Result<std::optional<LauncherUpdateManifest>> check_launcher_update(const http::Client& client,
                                                                    const UpdateSettings& settings,
                                                                    const std::string& running_version);

}  // namespace kelvo::self_update
