#!/usr/bin/env bash
# Installs what is needed, builds, and starts the launcher: the window when a
# display is available, otherwise headless mode (open the printed address in
# a browser).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  exec ./build/kelvo-launcher "$@"
else
  echo "No display found: starting headless mode." >&2
  exec ./build/kelvo-launcher --headless "$@"
fi
