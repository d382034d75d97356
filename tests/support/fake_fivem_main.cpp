// kelvo_fake_fivem: the FiveM platform on the loopback fake (the Linux build
// page, the stand-in build and the server data; see fake_fivem.hpp) as a
// program of its own for the window's tests, which start the real launcher
// and cannot reach into its process. It also writes a resource ZIP to import
// and a fake `tailscale` that is logged out. On start it prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   FIVEM_RESOURCE_ZIP=<file>       a resource "Fast Cars.zip"
//   FIVEM_TAILSCALE=<file>          a tailscale that exits 1
//   READY
// then answers "OK" to each line until "quit" or the end of its input, and
// removes its files.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/fake_fivem.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

int main() {
  using namespace kelvo::testing;
  namespace stdfs = std::filesystem;
  try {
    TempDir dir;
    FakeHttps server;
    FakeFiveM fake(server);
    const stdfs::path zip = dir.path() / "Fast Cars.zip";
    ZipBuilder().add("cars/fxmanifest.lua", "fx_version 'cerulean'\n").add("cars/client.lua", "-- cars\n").write(zip);
    const stdfs::path tailscale = put(dir.path() / "bin" / "tailscale", "#!/bin/sh\nexit 1\n");
    stdfs::permissions(tailscale, stdfs::perms::owner_all);
    std::cout << "KELVO_TEST_CONNECT_TO=127.0.0.1:" << server.port() << "\n"
              << "KELVO_TEST_CA_FILE=" << server.ca_file().string() << "\n"
              << "FIVEM_RESOURCE_ZIP=" << zip.string() << "\n"
              << "FIVEM_TAILSCALE=" << tailscale.string() << "\n"
              << "READY" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      std::cout << "OK" << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_fivem: %s\n", e.what());
    return 1;
  }
}
