#pragma once
// The world of the tests of a Steam game with DLL mods: an application in a
// private home with a fake Steam (its root in ~/.local/share/Steam, one more
// library on another disk), a stand-in virus scanner as the platform's that
// blocks any file holding the word STAND-IN-THREAT, and on request the
// loopback fake of the code host with the network seam pointed at it.

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "platform/scan.hpp"
#include "support/app_world.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_https.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::testing {

// One game of the fake Steam: its app id, its folder under steamapps/common
// and its executable there.
struct SteamGame {
  const char* app_id;
  const char* folder;
  const char* executable;
};

class SteamGameWorldTest : public AppWorldTest {
 protected:
  // `unset` names the variables of the test's environment that would steer
  // the game's code away from this world.
  SteamGameWorldTest(SteamGame game, std::initializer_list<const char*> unset)
      : steam(root() / "home" / ".local" / "share" / "Steam"), scanner(root(), threat_scanner_body()), game_(game) {
    for (const char* name : unset) env.unset(name);
    steam.add_library(library);
    world().manage(std::make_shared<platform::ScanSettings>(scanner.settings()));
  }
  ~SteamGameWorldTest() override {
    std::error_code ec;
    std::filesystem::remove(steam.hold_file(), ec);
    world().shutdown();
  }

  // Installs the game (manifest, executable, Proton and its prefix).
  void install_steam_game(std::optional<std::string> build) {
    steam.add_manifest(library, game_.app_id, game_.folder, build);
    steam.add_game(library, game_.folder, game_.executable);
    steam.add_proton(steam.root(), "Proton 9.0");
    steam.add_compat_data(library, game_.app_id);
  }
  std::filesystem::path game_dir() const { return library / "steamapps" / "common" / game_.folder; }
  std::filesystem::path mods_dir() const { return game_dir() / "Mods"; }
  // A DLL-like file (MZ and `words`) in the game's Mods folder.
  std::filesystem::path mod(const std::string& name, const std::string& words = "") const {
    return put(mods_dir() / name, mz_file(words));
  }
  std::filesystem::path quarantine() const { return data() / "security" / "quarantine"; }

  // The loopback fake of the code host.
  void start_code_host() {
    server = std::make_unique<FakeHttps>();
    seam = server->install_seam();
    code_host = std::make_unique<FakeCodeHost>(*server);
  }

  ScopedEnv env;
  FakeSteam steam;
  std::filesystem::path library = root() / "disk" / "SteamLibrary";
  StandInScanner scanner;
  std::unique_ptr<FakeHttps> server;
  SeamGuard seam;
  std::unique_ptr<FakeCodeHost> code_host;

 private:
  SteamGame game_;
};

}  // namespace kelvo::testing
