#pragma once
// The game's command line: the JVM arguments before the main class and the
// game arguments after it, for the host platform and the signed-in account.
// The version's own argument lists are expanded by their rules and their
// placeholders filled; the memory limits, class path, native library path,
// launcher brand and logging configuration are added where the version does
// not bring them. Nothing here reads a file or fails.
//
// For a modern version the result looks like
//   jvm:  -Xms512M -Xmx8192M -Djava.library.path=<natives> -cp <a.jar:b.jar:client.jar>
//         -Dminecraft.launcher.brand=KelvoLauncher -Dminecraft.launcher.version=0.9.0
//         -Dlog4j.configurationFile=<log-configs/client-1.12.xml>
//   game: --username Steve --version 1.20.1 --gameDir <instance> --assetsDir <assets> ...

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/token_store.hpp"
#include "gamefiles/version_install.hpp"
#include "platform/system.hpp"

namespace kelvo::launch {

inline constexpr std::string_view kLauncherName = "KelvoLauncher";
inline constexpr std::string_view kLauncherVersion = "0.9.0";

// Placeholder text → value, applied in order.
using PlaceholderTable = std::vector<std::pair<std::string, std::string>>;

struct LaunchArgumentLists {
  std::vector<std::string> jvm;
  std::vector<std::string> game;
};

// The class path as one text, joined with the host's separator. On a host
// whose separator is ";" an entry holding it is put in double quotes; on a
// host whose separator is ":" such an entry cannot be written at all. Either
// that, or a double quote in any entry, gives the empty text (the game then
// fails to start visibly rather than with a wrong class path).
std::string classpath_text(std::span<const std::filesystem::path> entries,
                           const platform::HostDescriptor& host = platform::host());

// The 19 placeholders of a launch and their values.
PlaceholderTable launch_placeholders(const gamefiles::PreparedVersion& version, const auth::StoredAccount& account,
                                     const std::filesystem::path& instance_dir,
                                     std::string_view client_id,
                                     const platform::HostDescriptor& host = platform::host());

// Every occurrence of every placeholder of the table replaced, also inside a
// longer argument; unknown placeholders stay.
std::string substitute_placeholders(std::string_view argument, const PlaceholderTable& table);

// The maximum heap in MiB for the memory choice: 2 to 24 GiB.
std::uint32_t memory_limit_mib(std::uint8_t memory_gb);

// Both argument lists of a launch.
LaunchArgumentLists build_launch_arguments(const gamefiles::PreparedVersion& version,
                                           const auth::StoredAccount& account,
                                           const std::filesystem::path& instance_dir,
                                           std::string_view client_id, std::uint8_t memory_gb,
                                           const platform::HostDescriptor& host = platform::host());

}  // namespace kelvo::launch
