#pragma once
// The world of the Sprocket tests: an application in a private home with a
// fake Steam holding Sprocket (appmanifest_1674170.acf, Sprocket.exe, the
// Proton prefix with the player's data folder inside it and a stand-in
// Proton), a stand-in virus scanner that blocks any file holding the word
// STAND-IN-THREAT, and helpers for mods and blueprint files.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/http.hpp"
#include "support/fake_code_host.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/steam_game_world.hpp"

namespace kelvo::sprocket {
namespace stdfs = std::filesystem;
}

namespace kelvo::sprocket::testing {

using kelvo::testing::kThreatWord;
using kelvo::testing::mz_file;
using kelvo::testing::threat_scanner_body;

// The data folder inside a library's Proton prefix of Sprocket.
inline stdfs::path prefix_data_dir(const stdfs::path& library) {
  return library / "steamapps" / "compatdata" / "1674170" / "pfx" / "drive_c" / "users" / "steamuser" / "Documents" /
         "My Games" / "Sprocket";
}

class SprocketTest : public kelvo::testing::SteamGameWorldTest {
 protected:
  SprocketTest()
      : SteamGameWorldTest({"1674170", "Sprocket", "Sprocket.exe"},
                           {"KELVO_STEAM_ROOT", "KELVO_GAME_RUNNER", "WINEDLLOVERRIDES", "KELVO_SPROCKET_DATA_DIR",
                            "KELVO_CODE_HOST_API", "KELVO_CODE_HOST_SITE", "KELVO_CODE_HOST_DOWNLOAD_HOSTS",
                            "KELVO_MELONLOADER_OWNER", "KELVO_MELONLOADER_REPOSITORY"}) {}

  // Installs the game (manifest, executable, Proton and its prefix).
  void install_game(std::optional<std::string> build = "14850130") {
    install_steam_game(build);
    stdfs::create_directories(library / "steamapps" / "compatdata" / "1674170" / "pfx");
  }
  stdfs::path data_dir() const { return prefix_data_dir(library); }
  stdfs::path factions() const { return data_dir() / "Factions"; }
  stdfs::path backups() const { return data() / "sprocket" / "backups"; }
  stdfs::path runtime_dir() const { return data() / "managed-runtimes" / "sprocket" / "melonloader-0.7.3"; }
  // A blueprint file below the factions folder; answers its profile id.
  std::string blueprint(const std::string& faction, const std::string& name, const std::string& text) const {
    const stdfs::path relative = stdfs::path(faction) / "Blueprints" / "Vehicles" / (name + ".blueprint");
    kelvo::testing::put(factions() / relative, text);
    return relative.string();
  }

  // The loopback fake of the code host, with the pinned runtime published.
  void start_services() {
    start_code_host();
    kelvo::testing::FakeRuntimeRelease release;
    release.tag = "v0.7.3";
    release.requested_tag = "v0.7.3";
    code_host->publish_runtime(release);
  }
};

}  // namespace kelvo::sprocket::testing
