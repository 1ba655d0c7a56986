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
if [ "$status" != 0 ] && [ -f "$failed" ]; then
  while IFS=: read -r _ name; do
    echo "---------------- report of $name ----------------"
    cat "$BUILD_DIR/reports/$name.txt" 2>/dev/null | grep -v '^PASS' || echo "(no report)"
  done <"$failed"
fi
exit "$status"
