// Preparing a Thunderstore profile of 101 packages (100 mods and the loader
// pack, about 1 MB per archive on average) from the loopback HTTPS fake
// under Thunderstore's host names, against what a user would do by hand
// with the same bytes: `curl -L --parallel --parallel-max 8` fetching the
// listing and every archive (each through the site's redirect to the CDN),
// then one `unzip` per archive.
//
// The launcher's side is its terminal door running
// `prepare_lethal_company_modpack` for the 100 mods: the listing fetched and
// resolved, every archive downloaded, extracted (every name, link and cap
// checked), placed into the BepInEx layout, the manifest written and the
// profile swapped in. Before each round the previous profile (or curl's
// output) is removed and the file system flushed, outside the timing, so
// neither side pays for what the other left unwritten. The sides alternate
// (curl, launcher, curl, launcher …). Also reported: the TLS connections the
// fake accepted for each side.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "interleaved.hpp"
#include "spawn.hpp"
#include "support/fake_https.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/zip_builder.hpp"


namespace {

using kelvo::bench::Run;
using kelvo::bench::Shown;
using kelvo::bench::spawn_and_wait;

namespace stdfs = std::filesystem;
using kelvo::testing::FakeHttps;
using kelvo::testing::FakeThunderstore;
using kelvo::testing::FakeTsPackage;

constexpr int kMods = 100;
constexpr int kRounds = 5;

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// A mod as Thunderstore packages them: the plugin (incompressible, 20 KB to
// about 3 MB), its manifest, readme and icon.
FakeTsPackage make_mod(int i, std::mt19937_64& rng) {
  FakeTsPackage p;
  p.owner = fmt::format("Author{}", i % 37);
  p.name = fmt::format("Mod{:03}", i);
  auto& v = p.versions[0];
  v.number = fmt::format("1.{}.0", i % 7);
  const std::size_t plugin = 20'000 + static_cast<std::size_t>((i * 7919) % 100) * 30'000;
  v.archive = kelvo::testing::ZipBuilder()
                  .add("manifest.json",
                       fmt::format(R"({{"name":"{}","version_number":"{}","website_url":"","description":"A mod.","dependencies":[]}})",
                                   p.name, v.number))
                  .add("README.md", std::string(3000, 'r'))
                  .add("icon.png", random_bytes(rng, 16'000), kelvo::testing::ZipMethod::stored)
                  .add("plugins/" + p.name + ".dll", random_bytes(rng, plugin), kelvo::testing::ZipMethod::stored)
                  .build();
  return p;
}

void flush() { ::sync(); }

}  // namespace

// With an argument: the path of an earlier build of the launcher, run in
// the same turns as a third side (before and after a change).
int main(int argc, char** argv) {
  const std::string earlier = argc > 1 ? argv[1] : "";
  const stdfs::path root = stdfs::temp_directory_path() / fmt::format("kelvo-ts-profile-bench-{}", ::getpid());
  stdfs::create_directories(root);
  struct RemoveRoot {
    stdfs::path root;
    ~RemoveRoot() {
      std::error_code ec;
      stdfs::remove_all(root, ec);
    }
  } remove_root{root};

  std::mt19937_64 rng(48);
  std::vector<FakeTsPackage> packages = {kelvo::testing::bepinex_pack()};
  std::vector<std::string> ids;
  std::uint64_t bytes = 0;
  for (int i = 0; i < kMods; ++i) {
    packages.push_back(make_mod(i, rng));
    ids.push_back(packages.back().full_name());
  }
  for (const auto& p : packages) bytes += p.versions[0].archive.size();

  FakeHttps server;
  FakeThunderstore fake(server);
  const auto chunks = fake.publish("lethal-company", packages, 1);
  std::printf("%zu packages, %.1f MB of archives\n", packages.size(), bytes / 1e6);

  // curl's list: the listing index and chunk, then every archive through
  // its download address, each to its own file.
  const stdfs::path curl_dir = root / "curl";
  const stdfs::path curl_list = root / "curl-list.txt";
  {
    std::ofstream list(curl_list);
    list << fmt::format("url = \"{}\"\noutput = \"{}\"\n",
                        FakeHttps::url(kelvo::testing::kThunderstoreHost, FakeThunderstore::index_path("lethal-company")),
                        (curl_dir / "index.json").string());
    for (std::size_t c = 0; c < chunks.size(); ++c)
      list << fmt::format("url = \"{}\"\noutput = \"{}\"\n", chunks[c], (curl_dir / fmt::format("chunk-{}.gz", c)).string());
    for (std::size_t n = 0; n < packages.size(); ++n)
      list << fmt::format("url = \"{}\"\noutput = \"{}\"\n",
                          kelvo::testing::download_url(packages[n], packages[n].versions[0]),
                          (curl_dir / fmt::format("package-{}.zip", n)).string());
  }
  const std::string curl_script = fmt::format(
      "set -e\nmkdir -p '{0}'\ncurl -s -S -L --fail --parallel --parallel-max 8 --connect-to ::127.0.0.1:{1} --cacert '{2}' "
      "--config '{3}' 2>/dev/null\ncd '{0}'\nfor f in package-*.zip; do unzip -q -o \"$f\" -d \"${{f%.zip}}\"; done\n",
      curl_dir.string(), server.port(), server.ca_file().string(), curl_list.string());
  const std::vector<std::string> curl_side = {"/bin/sh", "-c", curl_script};

  std::string ids_json = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) ids_json += fmt::format("{}\"{}\"", i ? "," : "", ids[i]);
  ids_json += "]";
  const std::vector<std::string> launcher_side = {
      KELVO_BINARY_PATH, "invoke", "prepare_lethal_company_modpack",
      fmt::format(R"({{"profileId":"bench","packageIds":{}}})", ids_json)};
  const std::vector<std::string> env = {
      fmt::format("KELVO_TEST_CONNECT_TO=127.0.0.1:{}", server.port()),
      "KELVO_TEST_CA_FILE=" + server.ca_file().string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "KELVO_SCANNER_COMMAND=/nonexistent-scanner",
  };
  const stdfs::path profiles = root / "data";

  std::vector<double> t_curl, t_launcher, t_earlier;
  std::vector<std::size_t> c_curl, c_launcher, c_earlier;
  for (int round = 0; round <= kRounds; ++round) {
    std::error_code ec;
    stdfs::remove_all(curl_dir, ec);
    flush();
    server.reset_peaks();
    const std::size_t before_curl = server.connections_accepted();
    const Run c = spawn_and_wait(curl_side, {}, Shown::errors);
    const std::size_t curl_connections = server.connections_accepted() - before_curl;

    // The profile goes, so every round rebuilds it whole.
    stdfs::remove_all(profiles, ec);
    flush();
    const std::size_t before_launcher = server.connections_accepted();
    const Run l = spawn_and_wait(launcher_side, env, Shown::errors);
    const std::size_t launcher_connections = server.connections_accepted() - before_launcher;
    Run e;
    std::size_t earlier_connections = 0;
    if (!earlier.empty()) {
      stdfs::remove_all(profiles, ec);
      flush();
      std::vector<std::string> earlier_side = launcher_side;
      earlier_side[0] = earlier;
      const std::size_t before_earlier = server.connections_accepted();
      e = spawn_and_wait(earlier_side, env, Shown::errors);
      earlier_connections = server.connections_accepted() - before_earlier;
      if (e.status != 0) {
        std::fprintf(stderr, "the earlier launcher failed: %d\n", e.status);
        return 1;
      }
    }
    if (c.status != 0 || l.status != 0) {
      std::fprintf(stderr, "a run failed: curl %d, launcher %d\n", c.status, l.status);
      return 1;
    }
    if (round == 0) continue;  // warms both sides' caches
    if (!earlier.empty()) {
      t_earlier.push_back(e.seconds);
      c_earlier.push_back(earlier_connections);
      std::printf("  round %d: earlier launcher %.0f ms (%zu TLS connections)\n", round, e.seconds * 1e3,
                  earlier_connections);
    }
    t_curl.push_back(c.seconds);
    t_launcher.push_back(l.seconds);
    c_curl.push_back(curl_connections);
    c_launcher.push_back(launcher_connections);
    std::printf("  round %d: curl + unzip %.0f ms (%zu TLS connections), launcher %.0f ms (%zu TLS connections)\n",
                round, c.seconds * 1e3, curl_connections, l.seconds * 1e3, launcher_connections);
    std::fflush(stdout);
  }
  const double a = kelvo::bench::median(t_curl), b = kelvo::bench::median(t_launcher);
  std::printf("RATIO thunderstore profile of %zu packages: curl --parallel 8 + unzip %.0f ms, launcher %.0f ms, "
              "ratio %.2f (goal <= 1.0); TLS connections: curl %zu, launcher %zu (goal <= 12)\n",
              packages.size(), a * 1e3, b * 1e3, b / a, *std::max_element(c_curl.begin(), c_curl.end()),
              *std::max_element(c_launcher.begin(), c_launcher.end()));
  if (!earlier.empty())
    std::printf("earlier launcher: %.0f ms (%.2f x curl + unzip), %zu TLS connections\n",
                kelvo::bench::median(t_earlier) * 1e3, kelvo::bench::median(t_earlier) / a,
                *std::max_element(c_earlier.begin(), c_earlier.end()));
  return 0;
}
