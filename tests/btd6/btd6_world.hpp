#pragma once
// The world of the BTD6 tests: an application in a private home with a fake
// Steam holding Bloons TD 6 (appmanifest_960090.acf, BloonsTD6.exe, the
// Proton prefix and a stand-in Proton), a stand-in virus scanner that blocks
// any file holding the word STAND-IN-THREAT, and helpers for mod files.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/http.hpp"
#include "platform/scan.hpp"
#include "support/app_world.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"

namespace kelvo::btd6 {
namespace stdfs = std::filesystem;
}

namespace kelvo::btd6::testing {

// The kit's names, reachable as testing:: inside kelvo::btd6 too.
using kelvo::testing::FakeCodeHost;
using kelvo::testing::FakeHelperRelease;
using kelvo::testing::mz_file;

inline constexpr const char* kThreatWord = "STAND-IN-THREAT";

inline std::string scanner_body() {
  return "for a in \"$@\"; do case \"$a\" in -*) ;; *)\n"
         "  if grep -q STAND-IN-THREAT \"$a\" 2>/dev/null; then echo \"$a: Stand-In.Threat FOUND\"; exit 1; fi;;\n"
         "esac; done\nexit 0";
}

class Btd6Test : public kelvo::testing::AppWorldTest {
 protected:
  Btd6Test()
      : steam(root() / "home" / ".local" / "share" / "Steam"),
        scanner(root(), scanner_body()) {
    env.unset("KELVO_STEAM_ROOT");
    env.unset("KELVO_GAME_RUNNER");
    env.unset("WINEDLLOVERRIDES");
    for (const char* name : {"KELVO_CODE_HOST_API", "KELVO_CODE_HOST_SITE", "KELVO_CODE_HOST_DOWNLOAD_HOSTS",
                             "KELVO_MELONLOADER_OWNER", "KELVO_MELONLOADER_REPOSITORY", "KELVO_BTD6_MOD_HELPER_OWNER"})
      env.unset(name);
    steam.add_library(library);
    world().manage(std::make_shared<platform::ScanSettings>(scanner.settings()));
  }
  ~Btd6Test() override {
    std::error_code ec;
    stdfs::remove(steam.hold_file(), ec);
    world().shutdown();
  }

  // Installs the game (manifest, executable, Proton and its prefix).
  void install_game(std::optional<std::string> build = "15770385") {
    steam.add_manifest(library, "960090", "BloonsTD6", build);
    steam.add_game(library, "BloonsTD6", "BloonsTD6.exe");
    steam.add_proton(steam.root(), "Proton 9.0");
    steam.add_compat_data(library, "960090");
  }
  stdfs::path game_dir() const { return library / "steamapps" / "common" / "BloonsTD6"; }
  stdfs::path mods_dir() const { return game_dir() / "Mods"; }
  stdfs::path mod(const std::string& name, const std::string& words = "") const {
    return kelvo::testing::put(mods_dir() / name, kelvo::testing::mz_file(words));
  }
  stdfs::path runtime_dir() const { return data() / "managed-runtimes" / "btd6" / "melonloader-0.7.2"; }
  stdfs::path quarantine() const { return data() / "security" / "quarantine"; }

  // The loopback fake of the code host and the signed storage.
  void start_services() {
    server = std::make_unique<kelvo::testing::FakeHttps>();
    seam = server->install_seam();
    code_host = std::make_unique<kelvo::testing::FakeCodeHost>(*server);
    storage = std::make_unique<kelvo::testing::FakeSignedStorage>(*server);
  }

  kelvo::testing::ScopedEnv env;
  kelvo::testing::FakeSteam steam;
  stdfs::path library = root() / "disk" / "SteamLibrary";
  kelvo::testing::StandInScanner scanner;
  std::unique_ptr<kelvo::testing::FakeHttps> server;
  kelvo::testing::SeamGuard seam;
  std::unique_ptr<kelvo::testing::FakeCodeHost> code_host;
  std::unique_ptr<kelvo::testing::FakeSignedStorage> storage;
};

}  // namespace kelvo::btd6::testing
