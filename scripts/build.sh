#!/usr/bin/env bash
# Configures and builds into build/ (incremental; ccache when present).
# Extra arguments are passed to CMake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KELVO_BUILD_DIR:-build}
if [[ ! -f "$BUILD_DIR/build.ninja" ]] || (($#)); then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
ninja -C "$BUILD_DIR"
