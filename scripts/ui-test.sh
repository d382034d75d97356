#!/usr/bin/env bash
# Runs the UI's tests: the Vitest unit tests of ui/src, then the browser
# tests of ui/e2e (Playwright driving Debian's chromium) against the built
# launcher in headless mode. KELVO_BUILD_DIR names the build folder
# (default build); the launcher there must be built with the UI.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${KELVO_BUILD_DIR:-build}
launcher=$(realpath -m "$build_dir/kelvo-launcher")
bash ui/scripts/ensure-deps.sh
if [[ ! -x "$launcher" ]]; then
  echo "ui-test: $launcher is missing; build first (scripts/build.sh)." >&2
  exit 1
fi
(cd ui && KELVO_LAUNCHER="$launcher" npm run --silent test:unit)
(cd ui && KELVO_LAUNCHER="$launcher" npm run --silent test:e2e)
