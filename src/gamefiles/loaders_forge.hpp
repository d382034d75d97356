#pragma once
// Forge and NeoForge: choosing a loader release from the maven metadata, and
// installing its launch profile by running the loader's own installer with
// Java against the game folder.
//
// The maven metadata is searched as text, never parsed as XML:
//   <metadata><groupId>net.neoforged</groupId><artifactId>neoforge</artifactId>
//     <versioning><versions><version>21.1.1</version><version>21.1.10</version>
//     ...</versions></versioning></metadata>
//
// An installer is fetched from <maven base>/<version>/<artifact>-<version>-installer.jar
// with the SHA-1 published beside it, kept under
// <game>/installers/<forge|neoforge>/<version>/, and run as
//   java -jar <installer> --installClient <game folder>
// It writes versions/<profile id>/<profile id>.json and the libraries that
// profile names. Two launches never run the same installer at once: each
// installer file has its own lock, held from the first look at the profile to
// the check of what the installer wrote.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/version_install.hpp"
#include "gamefiles/version_metadata.hpp"
#include "platform/system.hpp"

namespace kelvo::gamefiles {

// ---- Release choice ---------------------------------------------------------

// The version values of the metadata named <game version>-<digits and dots>,
// in document order (no sorting, no de-duplication).
std::vector<std::string> list_game_prefixed_versions(std::string_view metadata,
                                                     std::string_view game_version);

// True when `a` sorts before `b`: every "-beta" before every release, then
// the dot-separated numbers compared as unsigned numbers (a piece that is no
// number counts as 0), a shorter prefix first.
bool compare_loader_versions(std::string_view a, std::string_view b);

// The NeoForge release for the game version: the requested one when given
// (for 1.20.1 written with or without its "1.20.1-" prefix), else the
// greatest candidate (for 1.20.1 the last one listed). Fails with "NeoForge
// does not support Minecraft <v>." or "This pack requires NeoForge <r>, which
// is unavailable for Minecraft <v>.".
Result<std::string> select_neoforge_version(std::string_view metadata, std::string_view game_version,
                                            const std::optional<std::string>& requested);

// Where one loader's releases live.
struct MavenLoader {
  std::string maven_base;     // artifact folder address, no trailing '/'
  std::string artifact_name;  // "forge" or "neoforge": the installer's first name part
  std::string display_name;   // "Forge" or "NeoForge"
};
MavenLoader forge_maven_loader(const endpoints::Endpoints& endpoints);
// 1.20.1 NeoForge was published as the artifact net.neoforged:forge.
MavenLoader neoforge_maven_loader(const endpoints::Endpoints& endpoints,
                                  std::string_view game_version);

// ---- Installer --------------------------------------------------------------

// The 41 bytes the installer expects in launcher_profiles.json when the file
// is missing.
inline constexpr std::string_view kLauncherProfilesStub =
    R"({"profiles":{},"settings":{},"version":3})";

// What one installer flow needs; all supplied by the version install.
struct LoaderProfileRequest {
  std::string maven_version;  // Forge: <game>-<forge>; NeoForge: the chosen release
  std::string profile_id;     // Forge: <game>-forge-<forge>; NeoForge: neoforge-<release>
  std::string game_version;
  MavenLoader loader;
  std::filesystem::path game_root;
  std::filesystem::path versions_dir;
  std::filesystem::path java;  // the Java chosen for the installer
  std::string progress_id;
};

// Reads the installed profile or runs the installer to make it, and answers
// it once it passes the checks (id equals the profile id, inheritsFrom
// equals the game version, a main class). Progress: 20 "Downloading <name>
// <version>", 23 "Installing <name> <version>".
Result<VersionMetadata> install_loader_profile(const GameDownloadClient& client,
                                               events::EventSink& events,
                                               const LoaderProfileRequest& request);

// The first word of a published installer checksum, when it is 40
// hexadecimal characters; else "Forge returned an invalid installer
// checksum.".
Result<std::string> parse_installer_checksum(std::string_view body);

// The launch profile inside a NeoForge installer (its top-level
// `version.json`), checked against the game version and for a safe id.
Result<VersionMetadata> read_neoforge_installer_profile(const std::filesystem::path& installer,
                                                        std::string_view game_version);

struct InstallerRun {
  int exit_code = 0;  // 128 + signal when the installer died by a signal
  std::string out;
  std::string err;
};
// Runs the installer to its end (standard input closed, output captured) in
// `game_root`. "The Forge installer could not be started." when it cannot
// start; "The Forge installer stopped unexpectedly." when its end is lost.
Result<InstallerRun> run_loader_installer(const std::filesystem::path& java,
                                          const std::filesystem::path& installer,
                                          const std::filesystem::path& game_root);

// The last non-empty line of the installer's output (standard output, then
// standard error), trimmed; "No installer details were returned." when none.
std::string installer_failure_detail(std::string_view out, std::string_view err);

// The console Java beside `java` when it exists (`java.exe` beside
// `javaw.exe` on Windows), else `java` itself.
std::filesystem::path installer_java(const std::filesystem::path& java,
                                     const platform::HostDescriptor& host = platform::host());

}  // namespace kelvo::gamefiles
