// kelvo_fake_btd6: Bloons TD 6 for the window's browser tests, which start
// the real launcher and cannot reach into its process: a Steam installation
// made of files with its stand-in Proton (build 15770385, an empty Mods
// folder), the code host's runtime and Mod Helper releases and the signed
// storage on the loopback fake, a stand-in virus scanner that blocks any file
// holding the word STAND-IN-THREAT, and a folder of DLLs to import.
//
// On start it prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   KELVO_STEAM_ROOT=<path>
//   KELVO_SCANNER_COMMAND=<path>
//   MODS_DIR=<the game's Mods folder>
//   DOWNLOADS_DIR=<a folder holding SpeedBoost.dll, MonkeyTweaks.dll and Threat.dll>
//   READY
// then reads commands from standard input, one per line, answering each with
// "OK" or "ERROR <sentence>":
//   hold       the next start of the stand-in game keeps running
//   release    a held game ends (exit code 0)
//   started    OK once the stand-in game has started (waits up to a minute)
// It ends at "quit" or at the end of its input, removing its files.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/fake_code_host.hpp"
#include "support/fake_https.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kelvo::testing;

void answer(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main() {
  try {
    TempDir dir;
    FakeHttps server;
    FakeCodeHost code_host(server);
    code_host.publish_runtime();
    code_host.publish_mod_helper();
    FakeSignedStorage storage(server);

    FakeSteam steam(dir.path() / "Steam");
    const stdfs::path library = dir.path() / "SteamLibrary";
    steam.add_library(library);
    steam.add_manifest(library, "960090", "BloonsTD6", "15770385");
    steam.add_game(library, "BloonsTD6", "BloonsTD6.exe");
    steam.add_proton(steam.root(), "Proton 9.0");
    steam.add_compat_data(library, "960090");
    const stdfs::path mods = library / "steamapps" / "common" / "BloonsTD6" / "Mods";
    stdfs::create_directories(mods);

    const stdfs::path scanner = put(dir.path() / "stand-in-scanner.sh", "#!/bin/bash\n" + threat_scanner_body() + "\n");
    stdfs::permissions(scanner, stdfs::perms::owner_all);

    const stdfs::path downloads = dir.path() / "Downloads";
    put(downloads / "SpeedBoost.dll", mz_file("SpeedBoost 1.0"));
    put(downloads / "MonkeyTweaks.dll", mz_file("MonkeyTweaks 2.1"));
    put(downloads / "Threat.dll", mz_file(kThreatWord));

    answer("KELVO_TEST_CONNECT_TO=127.0.0.1:" + std::to_string(server.port()));
    answer("KELVO_TEST_CA_FILE=" + server.ca_file().string());
    answer("KELVO_STEAM_ROOT=" + steam.root().string());
    answer("KELVO_SCANNER_COMMAND=" + scanner.string());
    answer("MODS_DIR=" + mods.string());
    answer("DOWNLOADS_DIR=" + downloads.string());
    answer("READY");

    for (std::string line; std::getline(std::cin, line) && line != "quit";) answer(steam.steer(line));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_btd6: %s\n", e.what());
    return 1;
  }
}
