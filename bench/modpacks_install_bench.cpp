// Install of a 150-mod Modrinth pack from the loopback fake (the catalogue
// install: the archive, the project lookups, every file downloaded one after
// another over the job's one connection and verified against its SHA-1 and
// SHA-512, the content metadata, the overrides, the instance record and the
// rename) against one `curl` command fetching the same archive and files
// one after another over one connection, then `sha512sum` over them.
// Rounds alternate (curl, launcher, …); goal: the launcher at most 1.2 times
// the baseline.
//
// Run: build with the test kit (KELVO_BUILD_TESTS) and -DKELVO_BUILD_BENCH=ON,
// then build/bench/modpacks_install_bench [rounds].

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/command.hpp"
#include "interleaved.hpp"
#include "modpacks/install/install.hpp"
#include "platform/process.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/fake_packs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;

constexpr int kMods = 150;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "modpacks_install_bench: %s\n", what.c_str());
  std::exit(1);
}

// Jar-like sizes: many small mods and a few large ones (64 KiB to 3 MiB).
std::vector<std::size_t> mod_sizes() {
  std::mt19937_64 random(7);
  std::vector<std::size_t> out;
  for (int i = 0; i < kMods; ++i) {
    const double x = std::uniform_real_distribution<double>(0, 1)(random);
    out.push_back(64 * 1024 + static_cast<std::size_t>(x * x * x * 3 * 1024 * 1024));
  }
  return out;
}

std::string incompressible(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  kelvo::testing::TempDir dir;
  kelvo::testing::FakeHttps server;
  auto seam = server.install_seam();
  kelvo::testing::FakeCatalogue catalogue(server);

  kelvo::testing::ModrinthPackBuilder pack(catalogue);
  pack.name("Bench Pack", "1.0.0");
  std::vector<std::string> urls;
  std::uint64_t total = 0;
  const auto sizes = mod_sizes();
  for (int i = 0; i < kMods; ++i) {
    const std::string project = fmt::format("Proj{:04}", i), version = fmt::format("Ver{:04}", i);
    pack.mod({.project_id = project, .version_id = version, .title = "Mod " + project,
              .bytes = incompressible(sizes[i], i + 1)});
    urls.push_back(catalogue.modrinth_file_url(version));
    total += sizes[i];
  }
  pack.override_file("config/bench.toml", "a = 1\n");
  const std::string archive_url = kelvo::testing::serve_pack_archive(server, pack.build());

  // The baseline: one curl for the archive and every file, in turn, over
  // one connection, then their SHA-512s.
  const stdfs::path curl_out = dir / "curl";
  kelvo::platform::ProcessOptions curl;
  curl.program = "curl";
  curl.args = {"--silent", "--show-error", "--fail", "--cacert", server.ca_file().string(), "--connect-to",
               fmt::format("::127.0.0.1:{}", server.port()), archive_url, "-o", (curl_out / "pack.mrpack").string()};
  kelvo::platform::ProcessOptions sums;
  sums.program = "sha512sum";
  for (int i = 0; i < kMods; ++i) {
    const std::string file = (curl_out / fmt::format("{}.jar", i)).string();
    curl.args.insert(curl.args.end(), {urls[i], "-o", file});
    sums.args.push_back(file);
  }

  kelvo::AppHandle app(2, 2);
  const stdfs::path data = dir / "data";
  app.set_data_folder_resolver([data]() -> kelvo::Result<stdfs::path> { return data; });
  int run = 0;

  auto outcome = kelvo::bench::interleave(
      fmt::format("install of a {}-mod pack ({:.0f} MiB)", kMods, static_cast<double>(total) / (1024.0 * 1024.0)),
      {"curl + sha512sum",
       [&] {
         stdfs::remove_all(curl_out);
         stdfs::create_directories(curl_out);
         auto fetched = kelvo::platform::run_captured(curl, std::chrono::minutes(10));
         if (!fetched.has_value() || !fetched->status.success())
           die(fetched.has_value() ? "curl failed: " + fetched->err : "curl could not start");
         auto summed = kelvo::platform::run_captured(sums, std::chrono::minutes(10), 1u << 20);
         if (!summed.has_value() || !summed->status.success()) die("sha512sum failed");
       }},
      {"launcher",
       [&] {
         stdfs::remove_all(data / "instances");
         auto installed = kelvo::modpacks::install_modpack(app, fmt::format("bench-{}", run++), "modrinth",
                                                           archive_url, "bench");
         if (!installed.has_value()) die(installed.error().describe());
       }},
      rounds, 1);
  std::printf("RATIO modpack-install-150-mods-over-curl %.2f goal<=1.20\n", outcome.ratio());
  stdfs::remove_all(data);
  stdfs::remove_all(curl_out);
  return 0;
}
