#!/usr/bin/env bash
# Builds lagscout and runs its benchmarks under Wine, then the triage tool's
# and its hang store's (natively); prints the figures.
# Arguments: [captures=2000] [idleSeconds=60] [repeats=5] [hangs=6]
# Each figure is a median with [lowest..highest repeat] beside it; the
# measurements compared run in the same rounds in rotating order, and
# ratios are per round (bench/benchmethod.h). Processor time is read in
# nanoseconds where the platform has them: a thread's Linux task under Wine
# (bench/linuxtasks.h), the cycle counter on Windows; the monitor thread's
# cost per pass, in a host under Wine, is read the same way
# (bench/bench_passes.cpp). The Xvfb display and the store benchmark's
# PostgreSQL port are free ones picked at the start, so two runs on one
# machine never meet.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

captures="${1:-2000}"
idle="${2:-60}"
repeats="${3:-5}"
hangs="${4:-6}"
prepare_wine_run
(cd "$BUILD_DIR/bin" && wine bench_lagscout.exe "$captures" "$idle" "$repeats" && echo \
  && wine bench_stack.exe "$captures" "$repeats" && echo \
  && wine bench_passes.exe "$idle" "$hangs" && echo \
  && wine bench_eventloop.exe 2000 "$repeats")
echo
/usr/bin/python3 "$ROOT/bench/bench_triage.py" "$BUILD_DIR/bin"
echo
/usr/bin/python3 "$ROOT/bench/bench_store.py" "$BUILD_DIR/bin"
