#!/usr/bin/env bash
# The launcher's process weight against a trivial system command:
#  - a trivial `invoke` (get_system_memory_info) against `free -b`, each
#    started ROUNDS x 10 times, alternated: wall time, CPU time and peak
#    resident memory (ru_maxrss) per start, medians and ratios;
#  - headless mode at rest: resident memory (VmRSS) and proportional share
#    (Pss) two seconds after it printed its address, and whether any GTK or
#    WebKit library is mapped.
#
#   bash bench/process-weight.sh [BUILD_DIR] [ROUNDS] [EARLIER_BINARY]
#
# EARLIER_BINARY (optional): another kelvo-launcher, such as a copy of the
# binary before a change, timed in the same turns as a third side.
#
# Needs GNU time (/usr/bin/time, Debian's package "time").
#
# BUILD_DIR holds kelvo-launcher (default build-bench). Runs in a private
# home so no user data is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench}
ROUNDS=${2:-10}
BIN="$(realpath "$BUILD")/kelvo-launcher"
[[ -x "$BIN" ]] || { echo "process-weight: $BIN is missing; build it first (bench/README.md)" >&2; exit 1; }
HOME_DIR=$(mktemp -d)
trap 'rm -rf "$HOME_DIR"' EXIT
EARLIER=${3:-}
if [[ -n "$EARLIER" ]]; then
  EARLIER=$(realpath "$EARLIER")
  [[ -x "$EARLIER" ]] || { echo "process-weight: $EARLIER is not a program" >&2; exit 1; }
fi
python3 - "$BIN" "$ROUNDS" "$HOME_DIR" "$EARLIER" <<'PY'
import os, signal, statistics, subprocess, sys, time
binary, rounds, home, earlier = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
           XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run")
os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
env.pop("DISPLAY", None); env.pop("WAYLAND_DISPLAY", None)

def start(argv):
    # GNU time reports the peak of the command alone: measured from here,
    # ru_maxrss would include this interpreter, which the child shares until
    # it execs. Wall and CPU time come from here (GNU time's own start is on
    # both sides alike).
    report = f"{home}/time.txt"
    t0 = time.perf_counter()
    p = subprocess.Popen(["/usr/bin/time", "-o", report, "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=env)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        sys.exit(f"process-weight: {argv} failed ({status})")
    peak_kib = int(open(report).read().split()[-1])
    return wall * 1e3, (ru.ru_utime + ru.ru_stime) * 1e3, peak_kib / 1024

sides = {"free -b": ["free", "-b"],
         "invoke": [binary, "invoke", "get_system_memory_info", "{}"]}
if earlier:
    sides["earlier invoke"] = [earlier, "invoke", "get_system_memory_info", "{}"]
runs = {name: [] for name in sides}
for argv in sides.values():
    start(argv)  # warm the page cache
for r in range(rounds):
    for name, argv in sides.items():
        for _ in range(10):
            runs[name].append(start(argv))
med = {name: [statistics.median(x[i] for x in v) for i in range(3)] for name, v in runs.items()}
for name, (wall, cpu, rss) in med.items():
    print(f"{name}: wall {wall:.1f} ms, CPU {cpu:.1f} ms, peak {rss:.1f} MiB (median of {len(runs[name])})")
(fw, fc, fr), (iw, ic, ir) = med["free -b"], med["invoke"]
print(f"RATIO invoke-wall-over-free {iw / fw:.2f} ({iw:.1f} ms, goal <= 20 ms)")
print(f"RATIO invoke-cpu-over-free {ic / fc:.2f}")
print(f"RATIO invoke-peak-rss-over-free {ir / fr:.2f} ({ir:.1f} MiB, goal <= 15 MiB)")
if earlier:
    ew, ec, _ = med["earlier invoke"]
    print(f"invoke against the earlier binary, same turns: wall {iw / ew:.2f}x, CPU {ic / ec:.2f}x")

p = subprocess.Popen([binary, "--headless"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
try:
    for line in p.stdout:
        if line.startswith("KELVO_HEADLESS_URL="):
            break
    time.sleep(2)
    status = open(f"/proc/{p.pid}/status").read()
    rss = int(next(l.split()[1] for l in status.splitlines() if l.startswith("VmRSS:"))) / 1024
    rollup = open(f"/proc/{p.pid}/smaps_rollup").read()
    pss = int(next(l.split()[1] for l in rollup.splitlines() if l.startswith("Pss:"))) / 1024
    maps = open(f"/proc/{p.pid}/maps").read()
    libs = {l.split()[-1] for l in maps.splitlines() if ".so" in l.split()[-1]}
    gui = sorted(l for l in libs if any(g in l for g in ("gtk", "webkit", "javascriptcore")))
    print(f"headless at rest: RSS {rss:.1f} MiB, Pss {pss:.1f} MiB, {len(libs)} shared objects mapped,"
          f" GTK/WebKit mapped: {', '.join(gui) if gui else 'none'}")
    print(f"RATIO headless-idle-rss-over-goal {rss / 20:.2f} ({rss:.1f} MiB, goal <= 20 MiB)")
finally:
    p.send_signal(signal.SIGTERM)
    p.wait(20)
PY
