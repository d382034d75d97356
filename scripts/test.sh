#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the C++ tests (CTest),
# then the UI's unit and browser tests when the UI is part of the build. It
# ends with the counts, every test that needed a second run and why each
# skipped test was skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
jobs=$(nproc)
log=build/Testing/Temporary/LastTest.log
first_log=build/Testing/first-run.log
# Many tests run real processes and servers side by side; one that fails
# under a momentary stall of a loaded machine gets one more run, and a fault
# that is really there fails both. Each one that passes only the second time
# is named at the end: it is a race in the product or the test to find.
status=0
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=$?
cp "$log" "$first_log"
first_failed=()
still_failed=()
if ((status)); then
  mapfile -t first_failed < <(sed -n 's/^[0-9]*:\(.*\)$/\1/p' build/Testing/Temporary/LastTestsFailed.log)
  echo "test: ${#first_failed[@]} C++ tests failed; running them once more"
  status=0
  (cd build && ctest --output-on-failure -j "$jobs" --timeout 600 --rerun-failed) || status=$?
  if ((status)); then
    mapfile -t still_failed < <(sed -n 's/^[0-9]*:\(.*\)$/\1/p' build/Testing/Temporary/LastTestsFailed.log)
  fi
fi
reran=()
for name in "${first_failed[@]}"; do
  [[ " ${still_failed[*]} " == *" $name "* ]] || reran+=("$name")
done
ui_status=0
if [[ -f ui/package.json && -x scripts/ui-test.sh ]]; then
  bash scripts/ui-test.sh || ui_status=$?
fi
python3 scripts/test-summary.py "$first_log" --reran "${reran[@]}" --failed "${still_failed[@]}"
((status == 0 && ui_status == 0))
