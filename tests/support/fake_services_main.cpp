// kelvo_fake_services: the loopback fakes of Mojang's game services and the
// Fabric services as a program of their own, for the window's browser tests,
// which start the real launcher and cannot reach into its process. The
// published versions' client jar is the stand-in game built with Java 17, so
// a launch from the window runs a real process to its end.
//
// On start it publishes the versions named on the command line (default
// 1.21.1), each with Fabric 0.16.5 and, for hosting a world, the stand-in
// dedicated server as its server jar and as its Fabric server launcher
// (installer 1.0.1), and prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   READY
// then reads commands from standard input, one per line, answering each with
// "OK" or "ERROR <sentence>":
//   sign_in <launcher data folder> [owns_java 0|1]
//        stores a signed-in test account there (protected with that folder's
//        data key, as the launcher's own store), its session valid for an hour
// It ends at "quit" or at the end of its input, removing its test CA.
//
// With `--packs <folder>` it also serves the content providers and two
// modpacks for the first version, both on Fabric 0.16.5, and writes their
// archives into the folder for importing from the disk (printed before
// READY as PACKS_MODRINTH=<file>, PACKS_CURSEFORGE=<file>, and their
// catalogue addresses PACKS_MODRINTH_URL=, PACKS_CURSEFORGE_URL=):
//   "Fake Modrinth Pack": two mods from Modrinth, a config override;
//   "Fake CurseForge Pack": one mod CurseForge serves and one it withholds
//     (no address, no copy on Modrinth), whose bytes the player "downloads"
//     as PACKS_WITHHELD=<file>.
// The CurseForge answers take any API key.

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "auth/token_store.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/folders.hpp"
#include "platform/protect.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/fake_loaders.hpp"
#include "support/fake_packs.hpp"
#include "support/mod_jars.hpp"
#include "support/fake_mojang.hpp"
#include "support/stand_in_server.hpp"
#include "support/test_account.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FakeHttps;
using kelvo::testing::FakeLoaders;
using kelvo::testing::FakeMojang;
using kelvo::testing::FakeVersionSpec;
using kelvo::testing::StandInJava;

// The data key's name beside the launcher's data, as the platform layer keeps it.
constexpr const char* kDataKeyFile = ".kelvo-data-key";

void answer(const std::string& line) { std::cout << line << std::endl; }

// Writes the store the way the launcher does: the JSON protected with the
// folder's data key, replaced atomically, readable by its owner only.
std::string sign_in(const stdfs::path& data, bool owns_java) {
  if (!data.is_absolute()) return "ERROR The launcher data folder must be an absolute path.";
  auto made = kelvo::platform::ensure_private_folder(data);
  if (!made.has_value()) return "ERROR " + made.error().message;

  const auto store = kelvo::testing::test_account_store(owns_java);

  auto blob = kelvo::platform::protect_with_key_file(
      data / kDataKeyFile, kelvo::json::to_compact(kelvo::auth::write_stored_accounts(store)));
  if (!blob.has_value()) return "ERROR " + blob.error().message;
  auto written = kelvo::fs::write_atomic(data / std::string(kelvo::auth::kAccountStoreFileName), *blob,
                                         stdfs::perms::owner_read | stdfs::perms::owner_write);
  if (!written.has_value()) return "ERROR " + written.error().message;
  return "OK";
}

// The two packs of `--packs`, for `game` on Fabric 0.16.5.
void publish_packs(FakeHttps& server, kelvo::testing::FakeCatalogue& catalogue, const stdfs::path& folder,
                   const std::string& game) {
  using kelvo::testing::jar_bytes;
  stdfs::create_directories(folder);
  auto write = [&](const std::string& name, const std::string& bytes) {
    const auto path = folder / name;
    auto done = kelvo::fs::write_atomic(path, bytes);
    if (!done.has_value()) throw std::runtime_error(done.error().message);
    return path.string();
  };
  kelvo::testing::ModrinthPackBuilder modrinth(catalogue);
  modrinth.name("Fake Modrinth Pack", "1.0.0")
      .dependency("minecraft", game)
      .dependency("fabric-loader", "0.16.5")
      .mod({.project_id = "AANobbMI", .version_id = "OihdIimA", .title = "Sodium"})
      .mod({.project_id = "gvQqBUqZ", .version_id = "ZouiUX7t", .title = "Lithium"})
      .override_file("config/sodium-options.json", R"({"quality":{"weather_quality":"FAST"}})");
  const std::string mrpack = modrinth.build();
  answer("PACKS_MODRINTH=" + write("fake-modrinth-pack.mrpack", mrpack));
  answer("PACKS_MODRINTH_URL=" + kelvo::testing::serve_pack_archive(server, mrpack, "fake-modrinth-pack.mrpack"));

  catalogue.publish_curseforge_project(100, "Auto Mod");
  catalogue.publish_curseforge_project(400, "Hand Made");
  catalogue.publish({.id = 10, .mod_id = 100, .file_name = "auto-mod-1.0.jar", .game_versions = {game, "Fabric"}});
  const std::string withheld = jar_bytes({{"fabric.mod.json", kelvo::testing::fabric_mod("hand_made", "1.0.0")}});
  catalogue.publish({.id = 40, .mod_id = 400, .file_name = "hand-made-1.0.jar", .game_versions = {game, "Fabric"},
                     .automatic_download = false, .file_bytes = withheld});
  const nlohmann::json manifest = {
      {"minecraft", {{"version", game}, {"modLoaders", {{{"id", "fabric-0.16.5"}, {"primary", true}}}}}},
      {"manifestType", "minecraftModpack"},
      {"manifestVersion", 1},
      {"name", "Fake CurseForge Pack"},
      {"version", "2.0"},
      {"author", "kelvo"},
      {"files", {{{"projectID", 100}, {"fileID", 10}, {"required", true}},
                 {{"projectID", 400}, {"fileID", 40}, {"required", true}}}},
      {"overrides", "overrides"}};
  const std::string zip = kelvo::testing::curseforge_pack(manifest, {{"config/auto.toml", "enabled=true"}});
  answer("PACKS_CURSEFORGE=" + write("fake-curseforge-pack.zip", zip));
  answer("PACKS_CURSEFORGE_URL=" +
         kelvo::testing::serve_pack_archive(server, zip, "fake-curseforge-pack.zip", "PACKPROJ", "CFPACK"));
  answer("PACKS_WITHHELD=" + write("hand-made-1.0.jar", withheld));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> versions;
    std::optional<stdfs::path> packs;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--packs" && i + 1 < argc) {
        packs = argv[++i];
        continue;
      }
      versions.push_back(arg);
    }
    if (versions.empty()) versions.emplace_back("1.21.1");

    FakeHttps server;
    FakeMojang mojang(server);
    FakeLoaders loaders(server);
    const std::string client = StandInJava::get().client_jar();
    const auto& server_standin = kelvo::testing::StandInServer::get();
    server.route("meta.fabricmc.net", "/v2/versions/installer",
                 kelvo::testing::Answer::json(R"([{"url":"https://maven.fabricmc.net/installer.jar","version":"1.0.1","stable":true}])"));
    for (const auto& id : versions) {
      FakeVersionSpec spec;
      spec.id = id;
      spec.java_major = 17;
      spec.asset_count = 12;
      spec.client_jar = client;
      spec.extra_game_arguments = kelvo::testing::real_game_arguments();
      spec.server_jar = server_standin.vanilla_jar();
      mojang.publish_version(spec);
      loaders.publish_fabric(id, {{"0.16.5", true}});
      kelvo::testing::Answer launcher;
      launcher.body = server_standin.fabric_jar();
      launcher.header("Content-Type", "application/java-archive");
      server.route("meta.fabricmc.net", "/v2/versions/loader/" + id + "/0.16.5/1.0.1/server/jar", std::move(launcher));
    }

    std::optional<kelvo::testing::FakeCatalogue> catalogue;
    if (packs) {
      catalogue.emplace(server);
      publish_packs(server, *catalogue, *packs, versions.front());
    }

    answer("KELVO_TEST_CONNECT_TO=127.0.0.1:" + std::to_string(server.port()));
    answer("KELVO_TEST_CA_FILE=" + server.ca_file().string());
    answer("READY");

    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "quit") break;
      if (command == "sign_in") {
        std::string folder;
        words >> folder;
        bool owns_java = true;
        std::string option;
        if (words >> option) {
          std::string value;
          words >> value;
          if (option != "owns_java" || (value != "0" && value != "1")) {
            answer("ERROR Usage: sign_in <folder> [owns_java 0|1]");
            continue;
          }
          owns_java = value == "1";
        }
        answer(sign_in(stdfs::path(folder), owns_java));
      } else {
        answer("ERROR Unknown command.");
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_services: %s\n", e.what());
    return 1;
  }
}
