// Game files at the scale of a real version: 4,000 asset objects with the
// sizes of Mojang's asset index "5" from the shared real data (sizes capped
// at 256 KiB so the whole set stays in memory: 212 MiB), served by the
// loopback HTTPS fake.
//
//  - ReverifyInstalledAssets/<n>: every object already on disk is read and
//    its SHA-1 checked, n at a time (the cost of a second launch);
//  - ColdInstallAgainstCurl: `curl --parallel --parallel-max 12` fetching the
//    objects from the same fake (--connect-to, --cacert) and install_game_assets
//    into an empty folder (12 downloads in flight, verified, moved into place,
//    synced), run in turn (curl, launcher, curl, launcher, …) so both see the
//    same machine; prints both medians and their ratio.
//
// The index is required: without it the program stops and says where it
// looked (KELVO_REALDATA_DIR, else ../shared/realdata beside the sources).
//
// Run: build with -DKELVO_BUILD_BENCH=ON, then build/bench/gamefiles_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/events.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "gamefiles/assets.hpp"
#include "gamefiles/game_download.hpp"
#include "platform/process.hpp"
#include "support/fake_https.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvo::gamefiles::GameFileDownload;

constexpr std::size_t kObjects = 4000;
constexpr std::uint64_t kSizeCap = 256u * 1024u;
constexpr const char* kAssetHost = "resources.download.minecraft.net";
constexpr const char* kMetaHost = "piston-meta.mojang.com";

// Object sizes as Mojang's index lists them (in the reader's key order),
// cycled to kObjects entries. Exits when the index cannot be read: figures
// from made-up sizes would not be comparable with anything.
std::vector<std::uint64_t> object_sizes() {
  const auto folder = kelvo::testing::realdata_folder();
  if (!folder) {
    fmt::print(stderr, "gamefiles_bench: {}. No figures without Mojang's asset index.\n",
               kelvo::testing::realdata_missing());
    std::exit(2);
  }
  const stdfs::path index = *folder / "mojang" / "assets" / "5.json";
  std::vector<std::uint64_t> sizes;
  std::ifstream in(index, std::ios::binary);
  if (in) {
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_object() && doc.contains("objects") && doc["objects"].is_object()) {
      for (const auto& [name, o] : doc["objects"].items())
        if (o.is_object() && o.contains("size") && o["size"].is_number_unsigned())
          sizes.push_back(o["size"].get<std::uint64_t>());
    }
  }
  if (sizes.empty()) {
    fmt::print(stderr,
               "gamefiles_bench: the asset index {} is missing or unreadable. No figures "
               "without it.\n",
               index.string());
    std::exit(2);
  }
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < kObjects; ++i) out.push_back(std::min(sizes[i % sizes.size()], kSizeCap));
  return out;
}

struct World {
  kelvo::testing::FakeHttps server;
  kelvo::testing::SeamGuard seam;
  kelvo::gamefiles::GameDownloadClient client =
      kelvo::gamefiles::make_game_download_client(kelvo::endpoints::Endpoints{});
  kelvo::testing::TempDir dir;
  kelvo::gamefiles::AssetIndexReference index;
  std::vector<GameFileDownload> jobs;  // into dir/installed
  std::uint64_t total_bytes = 0;

  World() : seam(server.install_seam()) {
    nlohmann::json objects = nlohmann::json::object();
    const auto sizes = object_sizes();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string bytes(sizes[i], '\0');
      const std::string seed = fmt::format("object {}:", i);
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = seed[k % seed.size()];
      const std::string h = kelvo::hash::sha1_hex(bytes);
      const std::string path = "/" + h.substr(0, 2) + "/" + h;
      objects[fmt::format("minecraft/object_{:05}", i)] = {{"hash", h}, {"size", bytes.size()}};
      jobs.push_back({kelvo::testing::FakeHttps::url(kAssetHost, path),
                      dir / "installed" / "objects" / h.substr(0, 2) / h, h, bytes.size()});
      total_bytes += bytes.size();
      kelvo::testing::Answer a;
      a.body = std::move(bytes);
      server.route(kAssetHost, path, std::move(a));
    }
    const std::string index_doc = nlohmann::json{{"objects", objects}}.dump();
    const std::string index_path = "/v1/packages/" + kelvo::hash::sha1_hex(index_doc) + "/5.json";
    server.route(kMetaHost, index_path, kelvo::testing::Answer::json(index_doc));
    index = {"5", kelvo::testing::FakeHttps::url(kMetaHost, index_path),
             kelvo::hash::sha1_hex(index_doc), index_doc.size()};
    // The installed copy that the re-verification reads.
    auto st = kelvo::gamefiles::download_verified_game_files(client, jobs, 12);
    if (!st.has_value()) throw std::runtime_error(st.error().describe());
  }
};

World& world() {
  static World w;
  return w;
}

void ReverifyInstalledAssets(benchmark::State& state) {
  auto& w = world();
  const auto parallel = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::size_t verified = 0;
    auto st = kelvo::gamefiles::download_verified_game_files(w.client, w.jobs, parallel,
                                                          [&](std::size_t) { ++verified; });
    if (!st.has_value() || verified != w.jobs.size()) state.SkipWithError("verification failed");
  }
  state.counters["objects"] = static_cast<double>(w.jobs.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total_bytes));
}
BENCHMARK(ReverifyInstalledAssets)->Arg(1)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// curl and the launcher in turn, each into an empty folder; the reported
// time is the launcher's.
void ColdInstallAgainstCurl(benchmark::State& state) {
  auto& w = world();
  const stdfs::path curl_out = w.dir / "curl";
  const stdfs::path config = w.dir / "curl.conf";
  {
    std::ofstream c(config);
    for (const auto& j : w.jobs) {
      const std::string rel = j.path.lexically_relative(w.dir / "installed").string();
      c << "url = \"" << j.url << "\"\noutput = \"" << (curl_out / rel).string() << "\"\n";
    }
  }
  kelvo::platform::ProcessOptions options;
  options.program = "curl";
  options.args = {"--silent", "--show-error", "--fail", "--create-dirs", "--parallel",
                  "--parallel-max", "12", "--cacert", w.server.ca_file().string(),
                  "--connect-to", fmt::format("::127.0.0.1:{}", w.server.port()), "--config",
                  config.string()};
  kelvo::events::EventRecorder events;
  const stdfs::path assets = w.dir / "cold";
  std::vector<double> curl_ms, launcher_ms;
  std::size_t connections = 0, peak_in_flight = 0;
  using clock = std::chrono::steady_clock;
  auto ms_since = [](clock::time_point t) {
    return std::chrono::duration<double, std::milli>(clock::now() - t).count();
  };
  // Each side starts with nothing of the other's left to write: without
  // this the launcher's closing flush would also write curl's 212 MiB
  // (dirty pages here stay unwritten for minutes), and the next curl run
  // would share the disk with the launcher's removed folder.
  auto start_clean = [&](const stdfs::path& out) {
    stdfs::remove_all(out);
    (void)kelvo::fs::sync_file_system(w.dir.path());
  };
  for (auto _ : state) {
    start_clean(curl_out);
    auto t0 = clock::now();
    auto run = kelvo::platform::run_captured(options, std::chrono::minutes(10));
    curl_ms.push_back(ms_since(t0));
    if (!run.has_value() || !run->status.success()) {
      state.SkipWithError(run.has_value() ? run->err.c_str() : "curl could not start");
      break;
    }

    start_clean(assets);
    events.clear();
    w.server.clear_requests();
    w.server.reset_peaks();
    t0 = clock::now();
    auto st = kelvo::gamefiles::install_game_assets(w.client, w.index, assets, events, "bench",
                                                 std::string("https://") + kAssetHost);
    const double took = ms_since(t0);
    launcher_ms.push_back(took);
    if (!st.has_value()) {
      state.SkipWithError(st.error().describe().c_str());
      break;
    }
    connections = std::max(connections, w.server.connections_accepted());
    peak_in_flight = std::max(peak_in_flight, w.server.peak_in_flight());
    state.SetIterationTime(took / 1000.0);
  }
  if (curl_ms.empty() || launcher_ms.size() != curl_ms.size()) return;
  const double curl_median = median(curl_ms), launcher_median = median(launcher_ms);
  state.counters["objects"] = static_cast<double>(w.jobs.size());
  state.counters["curl_ms"] = curl_median;
  state.counters["launcher_ms"] = launcher_median;
  state.counters["ratio"] = launcher_median / curl_median;
  state.counters["connections"] = static_cast<double>(connections);
  state.counters["peak_in_flight"] = static_cast<double>(peak_in_flight);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total_bytes));
  fmt::print(stderr,
             "cold install of {} objects ({:.0f} MiB): launcher {:.0f} ms, curl --parallel {:.0f} ms "
             "(medians of {} runs in turn); ratio {:.2f} (goal <= 0.60)\n",
             w.jobs.size(), static_cast<double>(w.total_bytes) / (1024.0 * 1024.0), launcher_median,
             curl_median, curl_ms.size(), launcher_median / curl_median);
}
BENCHMARK(ColdInstallAgainstCurl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
