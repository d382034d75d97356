// The instance mod check (diagnostics' scan of a mods folder: every jar
// opened, its metadata read and checked against the game version and
// loader), timed in this process. bench/mod-scan.sh builds the jars and runs
// this alternately with @xmcl/mod-parser on the same folder.
//
//   mod_scan_bench INSTANCE_DIR PASSES [--unpinned-time-zone]
//
// Prints "ms-per-pass <milliseconds>" (the median of PASSES passes after one
// warm-up pass). The launcher fixes its time zone at start as the program
// does; --unpinned-time-zone leaves TZ as it is, to show what that costs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/compatibility.hpp"
#include "interleaved.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mod_scan_bench INSTANCE_DIR PASSES [--unpinned-time-zone]\n");
    return 2;
  }
  if (argc < 4 || std::strcmp(argv[3], "--unpinned-time-zone") != 0) kelvo::platform::pin_local_time_zone();
  const std::filesystem::path dir = argv[1];
  const int passes = std::max(1, std::atoi(argv[2]));
  std::size_t mods = 0;
  auto pass = [&] {
    auto report = kelvo::diagnostics::scan_mod_folder(dir, "1.20.1", "fabric");
    if (!report.has_value()) {
      std::fprintf(stderr, "%s\n", report.error().message.c_str());
      std::exit(1);
    }
    mods = report->checkedFiles;
  };
  pass();
  std::vector<double> times;
  for (int i = 0; i < passes; ++i) {
    auto start = std::chrono::steady_clock::now();
    pass();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("files %zu\nms-per-pass %.3f\n", mods, kelvo::bench::median(times));
  return 0;
}
