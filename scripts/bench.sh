#!/usr/bin/env bash
# Builds lagscout and runs its benchmarks under Wine; prints the figures.
# Arguments: [captures=2000] [idleSeconds=60]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

prepare_wine_run
(cd "$BUILD_DIR/bin" && wine bench_lagscout.exe "$@" && echo && wine bench_stack.exe)
echo
/usr/bin/python3 "$ROOT/bench/bench_triage.py" "$BUILD_DIR/bin"
