// Steam library discovery over a library list of many entries, as every game
// detection runs it (Bloons TD 6, Sprocket, the Thunderstore games).
//
// The list names N folders, every one written twice (a second spelling of
// the same path), none of which exists. Goal: the time stays flat from
// 1,000 entries up, since only the list's first 1,000 entries are used and
// the repeats are found through a hash set; a list of 30,000 entries once
// took 23 s.
//
// The Steam root is a temporary folder named by KELVO_STEAM_ROOT, in a
// temporary HOME so no real Steam installation is read.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "steam/libraries.hpp"

namespace {

namespace stdfs = std::filesystem;

void BM_ListLibraries(benchmark::State& state) {
  const auto entries = static_cast<int>(state.range(0));
  char pattern[] = "/tmp/kelvo-steam-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const stdfs::path root = made;
  stdfs::create_directories(root / "home");
  stdfs::create_directories(root / "steam" / "steamapps");
  {
    std::ofstream out(root / "steam" / "steamapps" / "libraryfolders.vdf");
    out << "\"libraryfolders\"\n{\n";
    for (int i = 0; i < entries; ++i) {
      const std::string folder = (root / "disks" / std::to_string(i / 2)).string();
      out << "\t\"" << i << "\"\n\t{\n\t\t\"path\"\t\t\"" << (i % 2 == 0 ? folder : (root / "disks").string() + "//" + std::to_string(i / 2)) << "\"\n\t}\n";
    }
    out << "}\n";
  }
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
  ::setenv("KELVO_STEAM_ROOT", (root / "steam").c_str(), 1);
  // The notice about the cut list goes to the standard error once per call.
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, 2);
  std::size_t found = 0;
  for (auto _ : state) {
    auto libraries = kelvo::steam::list_steam_library_folders();
    found = libraries.size();
    benchmark::DoNotOptimize(libraries);
  }
  if (saved >= 0) ::dup2(saved, 2);
  if (saved >= 0) ::close(saved);
  if (null >= 0) ::close(null);
  state.counters["libraries"] = static_cast<double>(found);
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

BENCHMARK(BM_ListLibraries)->Arg(100)->Arg(1'000)->Arg(10'000)->Arg(30'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
