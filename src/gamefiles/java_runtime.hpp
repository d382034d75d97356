#pragma once
// Installing one of the Java runtimes Mojang publishes, into
// <launcher data>/minecraft/runtime/<component>, when no installed Java has
// the major version a game needs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/java_discovery.hpp"
#include "platform/system.hpp"

namespace kelvo::gamefiles {

// "jre-legacy" (8), "java-runtime-alpha" (16), "java-runtime-gamma" (17),
// "java-runtime-delta" (21), "java-runtime-epsilon" (25); nothing otherwise.
std::optional<std::string_view> java_runtime_component(std::uint32_t major_version);

// True when a link at `link_path` (relative to the runtime folder, with '/')
// whose text is `target` resolves inside the runtime folder: the target is
// relative, climbs only with leading "..", never above the folder, and names
// something below it.
bool runtime_link_stays_inside(std::string_view link_path, std::string_view target);

struct JavaRuntimeInstallOptions {
  std::string runtime_index_url;  // empty: the current endpoints' index
  std::chrono::milliseconds probe_timeout = kJavaProbeTimeout;
};

// Installs (or completes) the runtime for `required_major` below
// `launcher_data` and answers its Java executable once that reports the
// required major version. A complete runtime of that version is answered
// after one probe, without progress or network. Reports on `progress_id` from
// 88 ("Downloading Mojang Java <n> runtime") to at most 97 ("Installing Java
// <n>: <done> of <total> files"). Files stay on disk after a failure.
//
// On Linux the manifest's links are created last, each only when its target
// stays inside the runtime folder, and files marked executable get their
// executable bits.
Result<std::filesystem::path> install_mojang_java_runtime(
    const GameDownloadClient& client, const std::filesystem::path& launcher_data,
    events::EventSink& events, std::string_view progress_id, std::uint32_t required_major,
    const JavaRuntimeInstallOptions& options = {},
    const platform::HostDescriptor& host = platform::host());

// The same for a command: the launcher data folder and events of `app`.
Result<std::filesystem::path> install_mojang_java_runtime(AppHandle& app,
                                                          std::string_view progress_id,
                                                          const GameDownloadClient& client,
                                                          std::uint32_t required_major);

}  // namespace kelvo::gamefiles
