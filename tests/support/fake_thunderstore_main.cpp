// kelvo_fake_thunderstore: Thunderstore on the loopback fake and a Steam
// installation made of files with its stand-in Proton, as a program of its
// own for the window's browser tests, which start the real launcher and
// cannot reach into its process.
//
// On start it publishes Lethal Company's community (its loader pack and the
// number of mods named on the command line, default 300, each needing the
// loader), builds the Steam root with the four Thunderstore games installed
// (build 900) and prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   KELVO_STEAM_ROOT=<path>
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

#include "support/fake_https.hpp"
#include "support/fake_steam.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/thunderstore_steam.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kelvo::testing;

void answer(const std::string& line) { std::cout << line << std::endl; }

std::vector<FakeTsPackage> community(int mods) {
  std::vector<FakeTsPackage> out;
  out.push_back(bepinex_pack());
  const char* words[] = {"Lights", "Radar", "Suits", "Ship", "Moons", "Emotes", "Scrap", "Voices"};
  for (int i = 0; i < mods; ++i) {
    FakeTsPackage mod;
    mod.owner = "Crew" + std::to_string(i % 17);
    mod.name = std::string(words[i % 8]) + std::to_string(i);
    mod.categories = {i % 3 == 0 ? "Cosmetics" : "Mods"};
    mod.versions[0].number = "1." + std::to_string(i % 5) + ".0";
    mod.versions[0].downloads = 5000000 - static_cast<std::uint64_t>(i) * 1000;
    mod.versions[0].description = "Adds " + std::string(words[i % 8]) + " to the ship.";
    mod.versions[0].dependencies = {"BepInEx-BepInExPack-5.4.2100"};
    out.push_back(std::move(mod));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int mods = argc > 1 ? std::stoi(argv[1]) : 300;
    TempDir dir;
    FakeHttps server;
    FakeThunderstore thunderstore(server);
    thunderstore.publish("lethal-company", community(mods));

    FakeSteam steam(dir.path() / "Steam");
    const stdfs::path library = dir.path() / "SteamLibrary";
    steam.add_library(library);
    steam.add_proton(steam.root(), "Proton 9.0");
    install_thunderstore_games(steam, library, "900");

    answer("KELVO_TEST_CONNECT_TO=127.0.0.1:" + std::to_string(server.port()));
    answer("KELVO_TEST_CA_FILE=" + server.ca_file().string());
    answer("KELVO_STEAM_ROOT=" + steam.root().string());
    answer("READY");

    for (std::string line; std::getline(std::cin, line) && line != "quit";) answer(steam.steer(line));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_thunderstore: %s\n", e.what());
    return 1;
  }
}
