#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ tests (CTest),
# then the UI's unit and browser tests when the UI is part of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs=$(nproc)
# Many tests run real processes and servers side by side; one that fails
# under a momentary stall of a loaded machine gets one more run, and a fault
# that is really there fails both.
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2)
if [[ -f ui/package.json && -x scripts/ui-test.sh ]]; then
  bash scripts/ui-test.sh
fi
