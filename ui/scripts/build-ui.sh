#!/usr/bin/env bash
# Builds the UI into OUT_DIR: the npm packages as the lock file gives them,
# the type check, then vite build.
# Usage: scripts/build-ui.sh OUT_DIR
set -euo pipefail
out=${1:?usage: build-ui.sh OUT_DIR}
cd "$(dirname "$0")/.."
bash scripts/ensure-deps.sh
npx --no-install tsc --noEmit -p tsconfig.json
npx --no-install vite build --outDir "$out" --emptyOutDir --logLevel warn
