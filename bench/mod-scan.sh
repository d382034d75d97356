#!/usr/bin/env bash
# The instance mod check against @xmcl/mod-parser on the same 300 jars,
# alternated (parser, launcher, parser, launcher, …); prints each round and
# the ratio of the medians (how many times faster the launcher is).
#
#   bash bench/mod-scan.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR holds bench/mod_scan_bench (a Release build: see bench/README.md;
# default build-bench). The jars are made here from the published metadata
# files in the real-data folder (KELVO_REALDATA_DIR, else ../shared/realdata),
# 200 entries each as small mods have. @xmcl/mod-parser is installed with npm
# into BUILD_DIR/bench-node the first time (a benchmark-only dependency; the
# tests never need it).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-bench}
ROUNDS=${2:-5}
PASSES=5
BENCH="$BUILD/bench/mod_scan_bench"
[[ -x "$BENCH" ]] || { echo "mod-scan: $BENCH is missing; build it first (bench/README.md)" >&2; exit 1; }
REALDATA=${KELVO_REALDATA_DIR:-../shared/realdata}
[[ -d "$REALDATA/modmeta/built-in-jars" ]] || { echo "mod-scan: the real-data folder $REALDATA is missing" >&2; exit 1; }

NODE_DIR="$(realpath "$BUILD")/bench-node"
if [[ ! -d "$NODE_DIR/node_modules/@xmcl/mod-parser" ]]; then
  mkdir -p "$NODE_DIR"
  # 3.4.3 names a workspace dependency that the registry cannot resolve.
  npm install --prefix "$NODE_DIR" --no-audit --no-fund --no-save @xmcl/mod-parser@3.4.2 >&2
fi
export KELVO_BENCH_NODE_MODULES="$NODE_DIR/node_modules"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/instance/mods"
python3 - "$REALDATA/modmeta/built-in-jars" "$WORK/instance/mods" <<'PY'
import os, random, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
# Published metadata without nested jars (a nested jar would need its own file).
kinds = []
for name in sorted(os.listdir(src)):
    if name.startswith('fabric-api'):
        continue
    if name.endswith('__fabric.mod.json'):
        kinds.append(('fabric.mod.json', open(os.path.join(src, name), 'rb').read()))
    elif name.endswith('__mods.toml'):
        kinds.append(('META-INF/mods.toml', open(os.path.join(src, name), 'rb').read()))
rng = random.Random(300)
for i in range(300):
    entry, data = kinds[i % len(kinds)]
    with zipfile.ZipFile(os.path.join(out, f'mod-{i:03}.jar'), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('META-INF/MANIFEST.MF', 'Manifest-Version: 1.0\r\n\r\n')
        z.writestr(entry, data)
        for k in range(198):
            name = f'com/example/mod{i}/C{k}.class' if k % 2 else f'assets/mod{i}/textures/t{k}.png'
            z.writestr(name, bytes(rng.getrandbits(8) for _ in range(256)))
PY

value() { sed -n "s/^$1 //p"; }
node_ms=(); kelvo_ms=()
files=$("$BENCH" "$WORK/instance" 1 | value files)
parsed=$(node bench/mod-scan-baseline.mjs "$WORK/instance/mods" 1 | value files)
echo "mod scan: 300 jars of 200 entries; the launcher checked $files files, @xmcl/mod-parser read $parsed"
for ((r = 1; r <= ROUNDS; r++)); do
  n=$(node bench/mod-scan-baseline.mjs "$WORK/instance/mods" "$PASSES" | value ms-per-pass)
  k=$("$BENCH" "$WORK/instance" "$PASSES" | value ms-per-pass)
  node_ms+=("$n"); kelvo_ms+=("$k")
  echo "  round $r: @xmcl/mod-parser $n ms, launcher $k ms"
done
unpinned=$("$BENCH" "$WORK/instance" "$PASSES" --unpinned-time-zone | value ms-per-pass)
pinned=$("$BENCH" "$WORK/instance" "$PASSES" | value ms-per-pass)
python3 - "${node_ms[*]}" "${kelvo_ms[*]}" "$unpinned" "$pinned" <<'PY'
import statistics, sys
node = [float(x) for x in sys.argv[1].split()]
kelvo = [float(x) for x in sys.argv[2].split()]
n, k = statistics.median(node), statistics.median(kelvo)
print(f"mod scan medians: @xmcl/mod-parser {n:.1f} ms, launcher {k:.1f} ms")
print(f"RATIO mod-scan-speed-over-xmcl-mod-parser {n / k:.2f} goal>=8")
print(f"  (TZ unset as glibc reads it: {float(sys.argv[3]):.1f} ms; pinned: {float(sys.argv[4]):.1f} ms;"
      f" {float(sys.argv[3]) / float(sys.argv[4]):.2f}x)")
PY
