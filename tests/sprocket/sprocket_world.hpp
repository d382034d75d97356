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
#include "platform/scan.hpp"
#include "support/app_world.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_https.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"

namespace kelvo::sprocket {
namespace stdfs = std::filesystem;
}

namespace kelvo::sprocket::testing {

using kelvo::testing::mz_file;

inline constexpr const char* kThreatWord = "STAND-IN-THREAT";

inline std::string scanner_body() {
  return "for a in \"$@\"; do case \"$a\" in -*) ;; *)\n"
         "  if grep -q STAND-IN-THREAT \"$a\" 2>/dev/null; then echo \"$a: Stand-In.Threat FOUND\"; exit 1; fi;;\n"
         "esac; done\nexit 0";
}

// The data folder inside a library's Proton prefix of Sprocket.
inline stdfs::path prefix_data_dir(const stdfs::path& library) {
  return library / "steamapps" / "compatdata" / "1674170" / "pfx" / "drive_c" / "users" / "steamuser" / "Documents" /
         "My Games" / "Sprocket";
}

class SprocketTest : public kelvo::testing::AppWorldTest {
 protected:
  SprocketTest() : steam(root() / "home" / ".local" / "share" / "Steam"), scanner(root(), scanner_body()) {
    for (const char* name : {"KELVO_STEAM_ROOT", "KELVO_GAME_RUNNER", "WINEDLLOVERRIDES", "KELVO_SPROCKET_DATA_DIR",
                             "KELVO_CODE_HOST_API", "KELVO_CODE_HOST_SITE", "KELVO_CODE_HOST_DOWNLOAD_HOSTS",
                             "KELVO_MELONLOADER_OWNER", "KELVO_MELONLOADER_REPOSITORY"})
      env.unset(name);
    steam.add_library(library);
    world().manage(std::make_shared<platform::ScanSettings>(scanner.settings()));
  }
  ~SprocketTest() override {
    std::error_code ec;
    stdfs::remove(steam.hold_file(), ec);
    world().shutdown();
  }

  // Installs the game (manifest, executable, Proton and its prefix).
  void install_game(std::optional<std::string> build = "14850130") {
    steam.add_manifest(library, "1674170", "Sprocket", build);
    steam.add_game(library, "Sprocket", "Sprocket.exe");
    steam.add_proton(steam.root(), "Proton 9.0");
    steam.add_compat_data(library, "1674170");
    stdfs::create_directories(library / "steamapps" / "compatdata" / "1674170" / "pfx");
  }
  stdfs::path game_dir() const { return library / "steamapps" / "common" / "Sprocket"; }
  stdfs::path mods_dir() const { return game_dir() / "Mods"; }
  stdfs::path data_dir() const { return prefix_data_dir(library); }
  stdfs::path factions() const { return data_dir() / "Factions"; }
  stdfs::path backups() const { return data() / "sprocket" / "backups"; }
  stdfs::path runtime_dir() const { return data() / "managed-runtimes" / "sprocket" / "melonloader-0.7.3"; }
  stdfs::path quarantine() const { return data() / "security" / "quarantine"; }
  stdfs::path mod(const std::string& name, const std::string& words = "") const {
    return kelvo::testing::put(mods_dir() / name, kelvo::testing::mz_file(words));
  }
  // A blueprint file below the factions folder; answers its profile id.
  std::string blueprint(const std::string& faction, const std::string& name, const std::string& text) const {
    const stdfs::path relative = stdfs::path(faction) / "Blueprints" / "Vehicles" / (name + ".blueprint");
    kelvo::testing::put(factions() / relative, text);
    return relative.string();
  }

  // The loopback fake of the code host, with the pinned runtime published.
  void start_services() {
    server = std::make_unique<kelvo::testing::FakeHttps>();
    seam = server->install_seam();
    code_host = std::make_unique<kelvo::testing::FakeCodeHost>(*server);
    kelvo::testing::FakeRuntimeRelease release;
    release.tag = "v0.7.3";
    release.requested_tag = "v0.7.3";
    code_host->publish_runtime(release);
  }

  kelvo::testing::ScopedEnv env;
  kelvo::testing::FakeSteam steam;
  stdfs::path library = root() / "disk" / "SteamLibrary";
  kelvo::testing::StandInScanner scanner;
  std::unique_ptr<kelvo::testing::FakeHttps> server;
  kelvo::testing::SeamGuard seam;
  std::unique_ptr<kelvo::testing::FakeCodeHost> code_host;
};

}  // namespace kelvo::sprocket::testing
