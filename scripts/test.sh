#!/usr/bin/env bash
# Sets up everything (packages, cross-built Qt and JsonCpp), builds lagscout
# and its tests, and runs the whole suite under Wine with its own Xvfb.
# Extra arguments go to ctest (for example -R settings).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

prepare_wine_run

echo "==> running tests"
rm -f "$BUILD_DIR"/reports/*.txt
status=0
(cd "$BUILD_DIR" && ctest -j"${LAGSCOUT_TEST_JOBS:-$(nproc)}" --timeout 900 "$@") || status=$?
failed="$BUILD_DIR/Testing/Temporary/LastTestsFailed.log"
log="$BUILD_DIR/Testing/Temporary/LastTest.log"
if [ "$status" != 0 ] && [ -f "$failed" ]; then
  while IFS=: read -r _ name; do
    report="$BUILD_DIR/reports/$name.txt"
    echo "---------------- report of $name ----------------"
    grep -v '^PASS' "$report" 2>/dev/null || echo "(no report)"
    # A program that died (crash, timeout, killed) leaves its report
    # unfinished; what it and Wine said on the way out is in CTest's log.
    if ! grep -q '^\*\*\*\*\*\*\*\*\* Finished testing of' "$report" 2>/dev/null; then
      echo "---------------- $name did not finish its report: CTest's record of it ----------------"
      awk -v name="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Testing: " && $3 == name { on = 1 }
        on { print }
        on && index($0, "\"" name "\" time elapsed") == 1 { on = 0 }
      ' "$log" 2>/dev/null
    fi
  done <"$failed"
fi
exit "$status"
