// Bloons TD 6's mod list and static inspection.
//
// 1. The list of 100 mods totalling 500 MB, each hashed (the list shows every
//    file's SHA-256), against `sha256sum` of the same files. Goal: the list's
//    wall time at most 1.2 times the baseline's.
// 2. The static inspection of a 256 MiB file (the largest mod admitted):
//    its peak resident memory must stay flat, a few MiB whatever the file's
//    size, where reading the file whole would add 512 MiB (the bytes and
//    their lower-cased copy).
//
// The files live in a temporary folder removed at the end.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "btd6/inspection.hpp"
#include "btd6/mods_folder.hpp"
#include "core/command.hpp"
#include "interleaved.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes `size` pseudo-random bytes starting with "MZ", in 1 MiB pieces.
void write_file(const stdfs::path& path, std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::ofstream out(path, std::ios::binary);
  std::string piece(1u << 20, '\0');
  for (std::size_t done = 0; done < size; done += piece.size()) {
    for (auto& c : piece) c = static_cast<char>(gen());
    if (done == 0) piece[0] = 'M', piece[1] = 'Z';
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
  }
}

void run_sha256sum(const std::vector<std::string>& files) {
  std::vector<std::string> args{"sha256sum"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  const stdfs::path root = stdfs::temp_directory_path() / ("kelvo-btd6-bench-" + std::to_string(getpid()));
  stdfs::create_directories(root);

  // Inspection first, while the process is small.
  const stdfs::path big = root / "big.dll";
  write_file(big, 256u << 20, 7);
  const long before = peak_kib();
  auto start = std::chrono::steady_clock::now();
  auto signals = kelvo::btd6::inspect_mod_file(big);
  const double inspect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long growth = peak_kib() - before;
  stdfs::remove(big);
  std::printf("inspection of 256 MiB: %.0f ms, %zu signals, peak grew by %ld KiB\n", inspect_s * 1e3,
              signals.size(), growth);

  // A Steam root holding the game with 100 mods of 5 MB each.
  const stdfs::path steam = root / "Steam";
  const stdfs::path game = steam / "steamapps" / "common" / "BloonsTD6";
  stdfs::create_directories(game / "Mods");
  std::ofstream(steam / "steamapps" / "appmanifest_960090.acf")
      << "\"AppState\"\n{\n\t\"appid\"\t\"960090\"\n\t\"installdir\"\t\"BloonsTD6\"\n}\n";
  std::ofstream(game / "BloonsTD6.exe") << "MZ";
  std::vector<std::string> files;
  for (int i = 0; i < 100; ++i) {
    const auto path = game / "Mods" / ("Mod" + std::to_string(i) + ".dll");
    write_file(path, 5'000'000, 100 + i);
    files.push_back(path.string());
  }
  setenv("KELVO_STEAM_ROOT", steam.c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  kelvo::AppHandle app(1, 1);
  const stdfs::path data = root / "data";
  app.set_data_folder_resolver([data]() -> kelvo::Result<stdfs::path> { return data; });

  std::size_t listed = 0;
  auto outcome = kelvo::bench::interleave(
      "list of 100 mods (500 MB)", {"sha256sum", [&] { run_sha256sum(files); }},
      {"list_btd6_mods", [&] { listed = kelvo::btd6::list_btd6_mods(app).size(); }}, 5, 1);
  app.shutdown();
  stdfs::remove_all(root);
  std::printf("RATIO btd6-list-100-mods-over-sha256sum %.2f goal<=1.20 (%zu mods, %.0f ms against %.0f ms)\n",
              outcome.ratio(), listed, outcome.b * 1e3, outcome.a * 1e3);
  std::printf("RATIO btd6-inspection-256mib-peak-growth-mib %.1f goal<=8.0 (%.0f ms)\n", growth / 1024.0,
              inspect_s * 1e3);
  return 0;
}
