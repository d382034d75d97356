#!/usr/bin/env bash
# Installs the UI's npm packages exactly as the lock file gives them (npm ci),
# only when the lock file changed since the last install. Several build
# folders and the test script share one ui/node_modules; a lock serialises
# them.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 9>.node_modules.lock
flock 9
want=$(sha256sum package-lock.json | cut -d' ' -f1)
have=$(cat node_modules/.kelvo-lock-sha256 2>/dev/null || true)
if [[ "$want" != "$have" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > node_modules/.kelvo-lock-sha256
fi
