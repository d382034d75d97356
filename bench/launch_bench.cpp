// Launch overhead for a version that is already installed (every file
// present and verified, nothing downloaded): the stand-in game of the tests
// (built with the machine's Java 17) as the client jar of a vanilla version
// with 3,589 asset objects (the count of Mojang's index "5"), served by the
// fake Mojang services over loopback HTTPS.
//
//  - LaunchVsRaw/ToProcessStarted: `launch_instance` until it answers
//    LaunchResult (the game's process exists): account, metadata (the
//    manifest only when the saved document no longer matches its entry),
//    check of every game file against its verification record, natives
//    refill, Java discovery (remembered probe), instance lease, shared
//    settings, command line, start; taken in turns with the same Java
//    command line started by hand with the process runner, with the ratio
//    of the medians and the goal (1.3 times the raw start plus 20 ms);
//  - LaunchVsRaw/ToFirstGameOutput: the same until the game's first line
//    has been written (the launch log for the launch, a pipe for the raw
//    start);
//  - LaunchVsRaw/InvokeToProcessStarted: the whole `invoke launch_instance`
//    process of the launcher binary until its answer line (the game's
//    process exists), in turns with the raw start; an earlier build named
//    by KELVO_BENCH_EARLIER_LAUNCHER takes a third turn (`earlier_ms`), and
//    KELVO_BENCH_SHOW_LINES=1 prints each line of the answer with its time;
//  - the launch's two largest steps on their own: VerifyInstalledVersion
//    (install_minecraft_version on the installed version) and FindJava.
//
// Run: a build with -DKELVO_BUILD_TESTS=ON -DKELVO_BUILD_BENCH=ON (it uses the
// test kit's fakes and network seam), then build/bench/launch_bench.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/state.hpp"
#include "auth/token_store.hpp"
#include "core/command.hpp"
#include "gamefiles/file_stamps.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/java_discovery.hpp"
#include "gamefiles/version_install.hpp"
#include "launch/launch_arguments.hpp"
#include "launch/launch_instance.hpp"
#include "launch/log_relay.hpp"
#include "platform/process.hpp"
#include "support/fake_https.hpp"
#include "support/fake_loaders.hpp"
#include "support/fake_mojang.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAssetObjects = 3589;

std::string read_file(const stdfs::path& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

struct World {
  kelvo::testing::TempHome home;
  kelvo::testing::FakeHttps server;
  kelvo::testing::SeamGuard seam = server.install_seam();
  kelvo::testing::FakeMojang mojang{server};
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t ends = 0;
  std::unique_ptr<kelvo::AppHandle> app = std::make_unique<kelvo::AppHandle>();
  std::shared_ptr<kelvo::auth::AuthState> auth;
  kelvo::gamefiles::GameDownloadClient client = kelvo::gamefiles::make_game_download_client();
  kelvo::launch::LaunchRequest request{"bench", "1.20.1", "vanilla", 4, false};
  std::vector<std::string> raw_command;  // program, then arguments

  World() {
    // The game runs under the launcher binary's log relay; this program is
    // not that binary.
    kelvo::launch::set_log_relay_program_for_testing(KELVO_BINARY_PATH);
    kelvo::testing::FakeVersionSpec wanted;
    wanted.asset_count = kAssetObjects;
    wanted.duplicate_assets = 0;
    wanted.client_jar = kelvo::testing::StandInJava::get().client_jar();
    wanted.extra_game_arguments = {"--gameDir", "${game_directory}", "--assetsDir", "${assets_root}",
                                 "--assetIndex", "${assets_index_name}", "--accessToken",
                                 "${auth_access_token}"};
    mojang.publish_version(wanted);

    app->set_data_folder_resolver([data = home.launcher_data()]() -> kelvo::Result<stdfs::path> { return data; });
    app->events().add_transport([this](const std::string& name, const std::string& payload) -> kelvo::Status {
      if (name == "launch-status" && payload.find("\"exited\"") != std::string::npos) {
        std::lock_guard lock(mutex);
        ++ends;
        ended.notify_all();
      }
      return kelvo::ok();
    });
    kelvo::auth::AuthSettings settings;
    settings.data_folder = home.launcher_data();
    auth = std::make_shared<kelvo::auth::AuthState>(settings);
    sign_in();

    // The first launch installs everything; the measured ones find it all.
    if (auto first = launch(); !first.has_value()) throw std::runtime_error(first.error().describe());
    wait_for_ends(1);

    // The command line by hand: what the launch builds, from the same parts.
    auto prepared = kelvo::gamefiles::install_minecraft_version(
        *app, client, {"launch-bench", request.gameVersion, request.loader, std::nullopt});
    auto java = kelvo::gamefiles::find_java_executable(prepared->java_major_version);
    kelvo::auth::StoredAccount account;
    account.account = {"069a79f444e94726a5befca90e38aaf5", "Steve", std::nullopt, true, "active"};
    account.minecraftAccessToken = "bench-token";
    auto args = kelvo::launch::build_launch_arguments(*prepared, account, home.launcher_data() / "instances/bench",
                                                      "", 4);
    raw_command.push_back(java->string());
    raw_command.insert(raw_command.end(), args.jvm.begin(), args.jvm.end());
    raw_command.push_back(prepared->metadata.main_class);
    raw_command.insert(raw_command.end(), args.game.begin(), args.game.end());
  }
  ~World() { app->shutdown(); }

  void sign_in() {
    kelvo::auth::StoredAccount account;
    account.account = {"069a79f444e94726a5befca90e38aaf5", "Steve", std::nullopt, true, "active"};
    account.microsoftRefreshToken = "bench-refresh";
    account.minecraftAccessToken = "bench-token";
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    account.minecraftExpiresAt = now + 24 * 3'600'000LL;
    kelvo::auth::StoredAccounts store;
    store.accounts.push_back(account);
    store.activeAccountId = account.account.id;
    if (!kelvo::auth::write_account_store_file(auth->store_path(), store).has_value())
      throw std::runtime_error("the bench account could not be stored");
  }

  kelvo::Result<kelvo::launch::LaunchResult> launch() {
    return kelvo::launch::launch_instance(*app, *auth, request);
  }
  std::size_t end_count() {
    std::lock_guard lock(mutex);
    return ends;
  }
  void wait_for_ends(std::size_t n) {
    std::unique_lock lock(mutex);
    ended.wait_for(lock, std::chrono::seconds(60), [&] { return ends >= n; });
  }
  void forget_records() const {
    std::error_code ec;
    stdfs::remove(home.launcher_data() / "minecraft" / kelvo::gamefiles::kVerifiedFilesIndex, ec);
    stdfs::remove(home.launcher_data() / kelvo::gamefiles::kJavaProbeCacheFile, ec);
    for (const auto& entry : stdfs::directory_iterator(home.launcher_data() / "minecraft/assets/indexes", ec))
      if (entry.path().extension() == ".plan") stdfs::remove(entry.path(), ec);
  }
  stdfs::path log() const { return home.launcher_data() / "instances/bench/logs/latest-kelvo-launch.log"; }

  kelvo::platform::ProcessOptions raw_options(bool pipe) const {
    kelvo::platform::ProcessOptions o;
    o.program = raw_command.front();
    o.args.assign(raw_command.begin() + 1, raw_command.end());
    o.cwd = home.launcher_data() / "instances/bench";
    o.stdout_mode = pipe ? kelvo::platform::Output::pipe : kelvo::platform::Output::discard;
    o.stderr_mode = kelvo::platform::Output::discard;
    return o;
  }
};

World& world() {
  static World* w = new World();  // kept to the end: games still end after the last run
  return *w;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One launch, timed until the process exists or, with `to_output`, until the
// game's first line is in the launch log.
std::optional<double> time_launch(World& w, bool to_output, bool forget, std::string& error) {
  if (forget) w.forget_records();
  const std::size_t before = w.end_count();
  const auto t0 = Clock::now();
  auto result = w.launch();
  if (!result.has_value()) {
    error = result.error().describe();
    return std::nullopt;
  }
  if (to_output) {
    while (read_file(w.log()).find("STANDIN main=") == std::string::npos &&
           Clock::now() - t0 < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  w.wait_for_ends(before + 1);
  return seconds;
}

// The same command line started by hand, timed the same way (a pipe in
// place of the log).
std::optional<double> time_raw(World& w, bool to_output, std::string& error) {
  const auto t0 = Clock::now();
  auto process = kelvo::platform::Process::start(w.raw_options(to_output));
  if (!process.has_value()) {
    error = process.error().message;
    return std::nullopt;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (to_output) {
    auto line = (*process)->read_line((*process)->stdout_fd());
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!line || line->find("STANDIN main=") == std::string::npos) error = "no game output";
    while ((*process)->read_line((*process)->stdout_fd())) {
    }
  }
  (*process)->wait();
  if (!error.empty()) return std::nullopt;
  return seconds;
}

// Raw start and launch taken in turns (A B A B), so both see the same load
// on a shared machine. Each iteration's time is the launch's; the counters
// hold the medians of both, their ratio and the goal for the launch:
// at most 1.3 times the raw start plus 20 ms.
void Interleaved(benchmark::State& state, bool to_output, bool forget = false) {
  auto& w = world();
  std::vector<double> raw, launch;
  for (auto _ : state) {
    std::string error;
    const auto r = time_raw(w, to_output, error);
    const auto l = r ? time_launch(w, to_output, forget, error) : std::nullopt;
    if (!r || !l) {
      state.SkipWithError(error.c_str());
      break;
    }
    raw.push_back(*r);
    launch.push_back(*l);
    state.SetIterationTime(*l);
  }
  const double raw_ms = median(raw) * 1e3, launch_ms = median(launch) * 1e3;
  const double goal_ms = 1.3 * raw_ms + 20;
  state.counters["raw_ms"] = raw_ms;
  state.counters["launch_ms"] = launch_ms;
  state.counters["ratio"] = raw_ms > 0 ? launch_ms / raw_ms : 0;
  state.counters["goal_ms"] = goal_ms;
  state.counters["within_goal"] = launch_ms <= goal_ms ? 1 : 0;
}
BENCHMARK_CAPTURE(Interleaved, ToProcessStarted, false)->Name("LaunchVsRaw/ToProcessStarted")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(Interleaved, ToFirstGameOutput, true)->Name("LaunchVsRaw/ToFirstGameOutput")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
// The launch as it was before files, the asset plan and Java probes were
// remembered: all three removed before each launch, so the asset index is
// parsed, every file hashed and Java started once with -version (the
// records are then written again, which the old launch did not do).
BENCHMARK_CAPTURE(Interleaved, ForgettingRecords, false, true)->Name("LaunchVsRaw/ToProcessStartedForgettingRecords")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The whole process as a player's script would run it: `invoke
// launch_instance` of the launcher binary until its answer (the game's
// process exists) is on its output, in turns with the raw start. With
// KELVO_BENCH_EARLIER_LAUNCHER naming an earlier build, that binary takes
// a third turn each round (its median in `earlier_ms`).
std::optional<double> time_invoke(World& w, const std::string& binary, std::string& error) {
  kelvo::platform::ProcessOptions o;
  o.program = binary;
  o.args = {"invoke", "launch_instance",
            R"({"instanceId":"bench","gameVersion":"1.20.1","loader":"vanilla","memoryGb":4,"syncSettings":false})"};
  o.env_set["KELVO_TEST_CONNECT_TO"] = fmt::format("127.0.0.1:{}", w.server.port());
  o.env_set["KELVO_TEST_CA_FILE"] = w.server.ca_file().string();
  o.stdout_mode = kelvo::platform::Output::pipe;
  o.stderr_mode = kelvo::platform::Output::discard;
  const auto t0 = Clock::now();
  auto process = kelvo::platform::Process::start(o);
  if (!process.has_value()) {
    error = process.error().message;
    return std::nullopt;
  }
  std::optional<double> seconds;
  const bool show = std::getenv("KELVO_BENCH_SHOW_LINES") != nullptr;
  while (auto line = (*process)->read_line((*process)->stdout_fd())) {
    if (show)
      std::fprintf(stderr, "%7.2f ms %s\n", std::chrono::duration<double>(Clock::now() - t0).count() * 1e3,
                   line->substr(0, 140).c_str());
    if (line->find("\"result\"") != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      break;
    }
    if (line->find("\"error\"") != std::string::npos) {
      error = *line;
      break;
    }
  }
  while ((*process)->read_line((*process)->stdout_fd())) {
  }
  (*process)->wait();  // it stays until its game ended
  if (!seconds && error.empty()) error = "no answer from the launcher";
  return seconds;
}

void InvokeInterleaved(benchmark::State& state) {
  auto& w = world();
  const char* earlier = std::getenv("KELVO_BENCH_EARLIER_LAUNCHER");
  std::vector<double> raw, launch, before;
  for (auto _ : state) {
    std::string error;
    // A failed turn is a negative time (std::optional<double> here trips
    // g++ 12's maybe-uninitialized warning).
    const double r = time_raw(w, false, error).value_or(-1);
    const double l = r >= 0 ? time_invoke(w, KELVO_BINARY_PATH, error).value_or(-1) : -1;
    const double e = l >= 0 && earlier != nullptr ? time_invoke(w, earlier, error).value_or(-1) : 0;
    if (r < 0 || l < 0 || e < 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    raw.push_back(r);
    launch.push_back(l);
    if (earlier != nullptr) before.push_back(e);
    state.SetIterationTime(l);
  }
  const double raw_ms = median(raw) * 1e3, launch_ms = median(launch) * 1e3;
  const double goal_ms = 1.3 * raw_ms + 20;
  state.counters["raw_ms"] = raw_ms;
  state.counters["launch_ms"] = launch_ms;
  state.counters["goal_ms"] = goal_ms;
  state.counters["within_goal"] = launch_ms <= goal_ms ? 1 : 0;
  if (!before.empty()) state.counters["earlier_ms"] = median(before) * 1e3;
}
BENCHMARK(InvokeInterleaved)->Name("LaunchVsRaw/InvokeToProcessStarted")
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void VerifyInstalledVersion(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto prepared = kelvo::gamefiles::install_minecraft_version(
        *w.app, w.client, {"launch-bench", w.request.gameVersion, w.request.loader, std::nullopt});
    if (!prepared.has_value()) state.SkipWithError(prepared.error().describe().c_str());
  }
}
BENCHMARK(VerifyInstalledVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void FindJava(benchmark::State& state) {
  for (auto _ : state) {
    auto java = kelvo::gamefiles::find_java_executable(17);
    if (!java.has_value()) state.SkipWithError(java.error().message.c_str());
  }
}
BENCHMARK(FindJava)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
