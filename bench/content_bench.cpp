// The release resolution of a 60-release Modrinth tree against the fake
// with 20 ms of latency on every answer: the requests it sends (one for the
// chosen release, one per required dependency), the connections it opens,
// and its wall time against requests × round trip.
//
//   build/bench/content_bench
// A run whose request count is not 60, or that opens more than one
// connection, stops with an error; the ratio of wall time to
// requests × measured round trip is printed as `vs_round_trips` (the goal
// is at most 1.2).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "content/resolution.hpp"
#include "core/command.hpp"
#include "support/fake_catalogue.hpp"

namespace {

using kelvo::testing::FakeModrinthDependency;

constexpr int kReleases = 60;
constexpr auto kLatency = std::chrono::milliseconds(20);

// A tree of 60 releases: every release r<i> (i ≥ 1) is required by r<(i-1)/3>,
// by version id or by project alternately, so no release is reached twice.
void publish_tree(kelvo::testing::FakeCatalogue& catalogue) {
  for (int i = 0; i < kReleases; ++i) {
    std::vector<FakeModrinthDependency> deps;
    for (int c = 3 * i + 1; c <= 3 * i + 3 && c < kReleases; ++c) {
      if (c % 2 == 0) {
        deps.push_back({.version_id = "r" + std::to_string(c)});
      } else {
        deps.push_back({.project_id = "p" + std::to_string(c)});
      }
    }
    catalogue.publish({.id = "r" + std::to_string(i), .project_id = "p" + std::to_string(i), .dependencies = deps});
  }
}

void ResolveSixtyReleaseTree(benchmark::State& state) {
  kelvo::testing::FakeHttps server;
  auto seam = server.install_seam();
  kelvo::testing::FakeCatalogue catalogue(server);
  catalogue.set_latency(kLatency);
  publish_tree(catalogue);
  kelvo::AppHandle app(1, 1);

  // One round trip as the client sees it: a lone request on a warm connection.
  double round_trip = 0;
  {
    auto client = kelvo::content::build_content_client();
    (void)kelvo::content::fetch_modrinth_version(*client, "r0");
    const auto start = std::chrono::steady_clock::now();
    (void)kelvo::content::fetch_modrinth_version(*client, "r0");
    round_trip = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  double ratio = 0;
  for (auto _ : state) {
    server.clear_requests();
    const auto connections = server.connections_accepted();
    const auto start = std::chrono::steady_clock::now();
    auto plan = kelvo::content::resolve_content_release_files(app, {"modrinth", "p0", "r0", "1.20.1", "fabric"});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    if (!plan.has_value() || plan->files.size() != kReleases) {
      state.SkipWithError("the tree did not resolve into 60 files");
      break;
    }
    const auto requests = catalogue.api_requests();
    if (requests != kReleases) {
      state.SkipWithError(("expected 60 requests, sent " + std::to_string(requests)).c_str());
      break;
    }
    if (server.connections_accepted() - connections != 1) {
      state.SkipWithError("the resolution opened more than one connection");
      break;
    }
    ratio = wall / (static_cast<double>(requests) * round_trip);
  }
  state.counters["requests"] = kReleases;
  state.counters["round_trip_ms"] = round_trip * 1000;
  state.counters["vs_round_trips"] = ratio;
  app.shutdown();
}
BENCHMARK(ResolveSixtyReleaseTree)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
