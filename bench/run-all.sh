#!/usr/bin/env bash
# Builds the benchmarks in Release and reruns every one of them, then prints
# every ratio (the lines starting with RATIO) together at the end.
#
#   bash bench/run-all.sh
#
# Two Release builds: build-release is the program as shipped (no test
# seams; the window module, the embedded UI) with the benchmarks that need
# nothing else: the process weight, the JSON reader and digests, the content
# listing and the mod check. build-bench-kit has the test kit (the loopback
# HTTPS fake, the fake Mojang services) for the game-file, launch and
# Thunderstore benchmarks. A benchmark program may print its own RATIO lines; for the
# others their aggregates are shown.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=${KELVO_BENCH_JOBS:-8}
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT

configure() {
  local dir=$1; shift
  [[ -f "$dir/build.ninja" ]] || cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null ||
    { echo "run-all: configuring $dir failed" >&2; exit 1; }
}
configure build-release -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=ON
configure build-bench-kit -DKELVO_BUILD_TESTS=ON -DKELVO_BUILD_BENCH=ON -DKELVO_BUILD_UI=OFF -DKELVO_BUILD_SHELL=OFF
ninja -C build-release -j"$JOBS" kelvo-launcher core_bench instances_bench mod_scan_bench modpacks_bench modpack_update_bench btd6_bench sprocket_bench ||
  { echo "run-all: the Release build failed" >&2; exit 1; }
ninja -C build-bench-kit -j"$JOBS" kelvo-launcher gamefiles_bench launch_bench thunderstore_bench thunderstore_profile_bench servers_bench modpacks_install_bench deploy_bench ||
  { echo "run-all: the Release build with the test kit failed" >&2; exit 1; }

run() {
  echo "== $*" | tee -a "$LOG"
  "$@" 2>&1 | tee -a "$LOG"
  local status=${PIPESTATUS[0]}
  if ((status != 0)); then echo "RATIO failed: $* (exit $status)" | tee -a "$LOG"; fi
}
gbench() {
  local program=$1; shift
  run "$program" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@"
}

run bash bench/process-weight.sh build-release
run build-release/bench/instances_bench
run build-release/bench/modpacks_bench
run build-release/bench/modpack_update_bench
run build-release/bench/btd6_bench
run build-release/bench/sprocket_bench
run bash bench/mod-scan.sh build-release
gbench build-release/bench/core_bench
gbench build-bench-kit/bench/gamefiles_bench
gbench build-bench-kit/bench/launch_bench
run build-bench-kit/bench/thunderstore_bench
run build-bench-kit/bench/thunderstore_profile_bench
gbench build-bench-kit/bench/servers_bench
run build-bench-kit/bench/modpacks_install_bench
run build-bench-kit/bench/deploy_bench

echo
echo "== every ratio (Release builds: build-release without test seams; game files and launch from build-bench-kit)"
grep '^RATIO' "$LOG" | sed 's/^RATIO //'
