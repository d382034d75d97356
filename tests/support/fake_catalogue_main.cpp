// kelvo_fake_catalogue: the providers' fakes as a program of their own, for
// trying the catalogue commands from a terminal (`kelvo-launcher invoke`)
// or the window. It publishes a small tree and prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   READY
// and serves until "quit" or the end of its input. Published:
//   Modrinth search: one hit, "alpha"
//   Modrinth releases: alpha a1 requires beta (by project) and gamma g1 (by
//     version); beta b1 requires delta d1; all Fabric 1.20.1 jars whose
//     fabric.mod.json declares those dependencies
//   CurseForge: mod 100 file 10 (Forge 1.20.1, requires mod 200); mod 200
//     file 20 without an automatic download, whose address the lookup gives

#include <exception>
#include <iostream>
#include <string>

#include "support/fake_catalogue.hpp"
#include "support/mod_jars.hpp"

int main() {
  try {
    using kelvo::testing::Answer;
    using kelvo::testing::fabric_mod;
    using kelvo::testing::jar_bytes;
    kelvo::testing::FakeHttps server;
    kelvo::testing::FakeCatalogue catalogue(server);
    catalogue.modrinth_search(nlohmann::json::array({kelvo::testing::modrinth_hit("alpha", "alpha", "Alpha")}), 1);
    auto jar = [](const char* id, const char* depends) {
      return jar_bytes({{"fabric.mod.json", fabric_mod(id, "1.0.0", depends)}});
    };
    catalogue.publish({.id = "a1", .project_id = "alpha",
                       .dependencies = {{.project_id = "beta"}, {.version_id = "g1"}},
                       .file_bytes = jar("alpha", R"("depends":{"beta":"*","gamma":"*","minecraft":"1.20.x"})")});
    catalogue.publish({.id = "b1", .project_id = "beta", .dependencies = {{.version_id = "d1"}},
                       .file_bytes = jar("beta", R"("depends":{"delta":"*"})")});
    catalogue.publish({.id = "g1", .project_id = "gamma", .file_bytes = jar("gamma", "")});
    catalogue.publish({.id = "d1", .project_id = "delta", .file_bytes = jar("delta", "")});
    catalogue.publish({.id = 10, .mod_id = 100, .dependencies = {{200, 3}}});
    catalogue.publish({.id = 20, .mod_id = 200, .automatic_download = false});
    server.route(std::string(kelvo::testing::kCurseForgeApiHost), "/v1/mods/200/files/20/download-url",
                 Answer::json(R"({"data":"https://edge.forgecdn.net/files/0/20/200-20.jar"})"));
    std::cout << "KELVO_TEST_CONNECT_TO=127.0.0.1:" << server.port() << "\n"
              << "KELVO_TEST_CA_FILE=" << server.ca_file().string() << "\nREADY" << std::endl;
    for (std::string line; std::getline(std::cin, line);)
      if (line == "quit") break;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvo_fake_catalogue: " << e.what() << "\n";
    return 1;
  }
}
