// Game files at the scale of a real version: about 4,000 asset objects with
// the size distribution of Mojang's asset index "5" (sizes capped at 256 KiB
// so the whole set stays in memory), served by the loopback HTTPS fake.
//
//  - ReverifyInstalledAssets/<n>: every object already on disk is read and
//    its SHA-1 checked, n at a time (the cost of a second launch);
//  - ColdAssetInstall: install_game_assets into an empty folder from the fake
//    (12 downloads at once, verified, moved into place);
//  - CurlParallelColdFetch: `curl --parallel --parallel-max 12` fetching the
//    same objects from the same fake (--connect-to, --cacert), for comparison.
//
// Run: build with -DKELVO_BUILD_BENCH=ON, then build/bench/gamefiles_bench.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/events.hpp"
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

// Object sizes as Mojang's index lists them, cycled to kObjects entries.
std::vector<std::uint64_t> object_sizes() {
  std::vector<std::uint64_t> sizes;
  std::ifstream in(kelvo::testing::realdata_path("mojang/assets/5.json"), std::ios::binary);
  if (in) {
    auto doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_object() && doc.contains("objects")) {
      for (const auto& [name, o] : doc["objects"].items()) sizes.push_back(o["size"].get<std::uint64_t>());
    }
  }
  if (sizes.empty()) sizes = {1024, 19667, 4096, 65536, 250000};  // median-like fallback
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

void ColdAssetInstall(benchmark::State& state) {
  auto& w = world();
  kelvo::events::EventRecorder events;
  const stdfs::path assets = w.dir / "cold";
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(assets);
    events.clear();
    w.server.clear_requests();
    state.ResumeTiming();
    auto st = kelvo::gamefiles::install_game_assets(w.client, w.index, assets, events, "bench",
                                                 std::string("https://") + kAssetHost);
    if (!st.has_value()) state.SkipWithError(st.error().describe().c_str());
  }
  state.counters["objects"] = static_cast<double>(w.jobs.size());
  state.counters["peak_in_flight"] = static_cast<double>(w.server.peak_in_flight());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total_bytes));
}
BENCHMARK(ColdAssetInstall)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlParallelColdFetch(benchmark::State& state) {
  auto& w = world();
  const stdfs::path out = w.dir / "curl";
  const stdfs::path config = w.dir / "curl.conf";
  {
    std::ofstream c(config);
    for (const auto& j : w.jobs) {
      const std::string rel = j.path.lexically_relative(w.dir / "installed").string();
      c << "url = \"" << j.url << "\"\noutput = \"" << (out / rel).string() << "\"\n";
    }
  }
  kelvo::platform::ProcessOptions options;
  options.program = "curl";
  options.args = {"--silent", "--show-error", "--fail", "--create-dirs", "--parallel",
                  "--parallel-max", "12", "--cacert", w.server.ca_file().string(),
                  "--connect-to", fmt::format("::127.0.0.1:{}", w.server.port()), "--config",
                  config.string()};
  for (auto _ : state) {
    state.PauseTiming();
    stdfs::remove_all(out);
    state.ResumeTiming();
    auto run = kelvo::platform::run_captured(options, std::chrono::minutes(10));
    if (!run.has_value() || !run->status.success()) {
      state.SkipWithError(run.has_value() ? run->err.c_str() : "curl could not start");
    }
  }
  state.counters["objects"] = static_cast<double>(w.jobs.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.total_bytes));
}
BENCHMARK(CurlParallelColdFetch)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
