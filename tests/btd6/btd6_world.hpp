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
#include "support/fake_code_host.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/steam_game_world.hpp"

namespace kelvo::btd6 {
namespace stdfs = std::filesystem;
}

namespace kelvo::btd6::testing {

// The kit's names, reachable as testing:: inside kelvo::btd6 too.
using kelvo::testing::FakeCodeHost;
using kelvo::testing::FakeHelperRelease;
using kelvo::testing::kThreatWord;
using kelvo::testing::mz_file;
using kelvo::testing::threat_scanner_body;

class Btd6Test : public kelvo::testing::SteamGameWorldTest {
 protected:
  Btd6Test()
      : SteamGameWorldTest({"960090", "BloonsTD6", "BloonsTD6.exe"},
                           {"KELVO_STEAM_ROOT", "KELVO_GAME_RUNNER", "WINEDLLOVERRIDES", "KELVO_CODE_HOST_API",
                            "KELVO_CODE_HOST_SITE", "KELVO_CODE_HOST_DOWNLOAD_HOSTS", "KELVO_MELONLOADER_OWNER",
                            "KELVO_MELONLOADER_REPOSITORY", "KELVO_BTD6_MOD_HELPER_OWNER"}) {}

  void install_game(std::optional<std::string> build = "15770385") { install_steam_game(build); }
  stdfs::path runtime_dir() const { return data() / "managed-runtimes" / "btd6" / "melonloader-0.7.2"; }

  // The loopback fake of the code host and the signed storage.
  void start_services() {
    start_code_host();
    storage = std::make_unique<kelvo::testing::FakeSignedStorage>(*server);
  }

  std::unique_ptr<kelvo::testing::FakeSignedStorage> storage;
};

}  // namespace kelvo::btd6::testing
