#!/usr/bin/env bash
# Robustness runs, with their own set-up, printing figures and a summary:
#   1. native fuzzing of the pure parsers (clang, libFuzzer, AddressSanitizer,
#      UndefinedBehaviorSanitizer) and the randomised loop under Wine;
#   2. faults injected around the host application stand-in (test_faults);
#   3. soak: start/stop/term cycles, repeated hangs, captures of a thread
#      holding every heap lock.
# Not part of the test command (it runs for a quarter of an hour or more).
#
#   LAGSCOUT_FUZZ_RUNS     inputs per fuzz target (default 1000000)
#   LAGSCOUT_SEED          seed of the randomised loop under Wine (default 20261222)
#   LAGSCOUT_CYCLES        start/stop/term cycles (default 1000)
#   LAGSCOUT_SOAK_SECONDS  length of the repeated-hang soak (default 180)
#   LAGSCOUT_CAPTURES      captures of the heap-locking thread (default 10000)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

RUNS="${LAGSCOUT_FUZZ_RUNS:-1000000}"
SEED="${LAGSCOUT_SEED:-20261222}"
CYCLES="${LAGSCOUT_CYCLES:-1000}"
SOAK_SECONDS="${LAGSCOUT_SOAK_SECONDS:-180}"
CAPTURES="${LAGSCOUT_CAPTURES:-10000}"
FUZZ_BUILD="$BUILD_DIR/native-fuzz"
OUT="$BUILD_DIR/robustness"
SUMMARY=()
overall=0
row() { SUMMARY+=("$(printf '%-44s %-8s %s' "$1" "$2" "$3")"); [ "$2" = ok ] || overall=1; }

# --- set-up ---------------------------------------------------------------
NATIVE_PKGS="qtbase5-dev libjsoncpp-dev clang libclang-rt-14-dev pkg-config"
missing=""
for p in $NATIVE_PKGS; do dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"; done
if [ -n "$missing" ]; then
  echo "==> installing native packages:$missing"
  SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq && $SUDO apt-get install -y -qq $missing >/dev/null
fi
"$ROOT/scripts/setup-deps.sh"
configure_and_build
mkdir -p "$OUT"
rm -rf "$OUT"/*

echo "==> building the native fuzzers in $FUZZ_BUILD"
CC=clang CXX=clang++ cmake -S "$ROOT/fuzz/native" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$OUT/native-configure.log" 2>&1 || { cat "$OUT/native-configure.log"; exit 1; }
cmake --build "$FUZZ_BUILD" -j"$(nproc)" >"$OUT/native-build.log" 2>&1 || { grep -E 'error' "$OUT/native-build.log" | head -40; exit 1; }

# --- 1a. native fuzzing ---------------------------------------------------
echo "==> native fuzzing, $RUNS inputs per target"
NATIVE_TARGETS="limittext restart gate codeview framewalk stackdocuments"
pids=()
for t in $NATIVE_TARGETS; do
  # A small generated corpus, kept in the build directory.
  mkdir -p "$OUT/corpus-$t" "$OUT/artifacts-$t"
  ( cd "$OUT/artifacts-$t" && "$FUZZ_BUILD/fuzz_$t" -runs="$RUNS" -max_len=4096 -seed="$SEED" \
      -artifact_prefix="$OUT/artifacts-$t/" "$OUT/corpus-$t" >"$OUT/native-$t.log" 2>&1; echo $? >"$OUT/native-$t.rc" ) &
  pids+=($!)
done
wait "${pids[@]}"
printf '%-16s %10s %8s %11s %8s\n' target inputs crashes sanitizer seconds
for t in $NATIVE_TARGETS; do
  log="$OUT/native-$t.log"
  done_line=$(grep -E '^Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1 || true)
  inputs=$(echo "$done_line" | awk '{print $2}'); secs=$(echo "$done_line" | awk '{print $5}')
  crashes=$(find "$OUT/artifacts-$t" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l)
  reports=$(grep -cE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|FUZZ_CHECK failed' "$log" || true)
  printf '%-16s %10s %8s %11s %8s\n' "$t" "${inputs:-0}" "$crashes" "$reports" "${secs:-?}"
  ok=ok; { [ "$(cat "$OUT/native-$t.rc")" = 0 ] && [ "${inputs:-0}" -ge "$RUNS" ] && [ "$crashes" = 0 ] && [ "$reports" = 0 ]; } || ok=FAILED
  row "native fuzz $t" "$ok" "${inputs:-0} inputs, $crashes crashes, $reports sanitizer reports, ${secs:-?} s"
done

# --- Wine from here on ------------------------------------------------------
start_wine_display
trap stop_wine_display EXIT
BIN="$BUILD_DIR/bin"

# --- 1b. randomised loop under Wine ---------------------------------------
echo "==> randomised inputs under Wine, $RUNS per target (seed $SEED)"
WINE_TARGETS=("KCommandLineParser::parse" "selectArguments" "percentGateDecision" "parseLimitText"
  "parseRestartText+restart helper" "codeViewSignature" "walkFramePointers" "buildStackWalkInfo+buildCrashInfo"
  "appendThreadNodes+waitChainJson")
# Only our own jobs are waited for: Xvfb runs in the background too.
pids=()
i=0
for t in "${WINE_TARGETS[@]}"; do
  ( cd "$BIN" && wine robustness_wine.exe fuzz "$RUNS" "$SEED" "$t" >"$OUT/wine-$i.log" 2>&1; echo $? >"$OUT/wine-$i.rc" ) &
  pids+=($!)
  i=$((i + 1))
done
# The file writer does a file write and read per input: ten shards with
# seeds of their own share the work.
SHARDS=10
for s in $(seq 0 $((SHARDS - 1))); do
  ( cd "$BIN" && wine robustness_wine.exe fuzz $((RUNS / SHARDS)) $((SEED + s + 1)) writeWaitChainJson \
      >"$OUT/wine-w$s.log" 2>&1; echo $? >"$OUT/wine-w$s.rc" ) &
  pids+=($!)
done
wait "${pids[@]}"
i=0
for t in "${WINE_TARGETS[@]}"; do
  line=$(grep -F "$t " "$OUT/wine-$i.log" | grep -v '^target' | tail -1 || true)
  inputs=$(echo "$line" | awk '{print $(NF-2)}'); secs=$(echo "$line" | awk '{print $NF}')
  rc=$(cat "$OUT/wine-$i.rc"); crash=$(grep -E '^(CRASH|CHECK FAILED)' "$OUT/wine-$i.log" || true)
  echo "${line:-$t: no result} ${crash}"
  ok=ok; { [ "$rc" = 0 ] && [ "${inputs:-0}" -ge "$RUNS" ]; } || ok=FAILED
  row "wine $t" "$ok" "${inputs:-0} inputs, exit $rc, ${secs:-?} s ${crash}"
  i=$((i + 1))
done
total=0; wrc=0; wsecs=0
for s in $(seq 0 $((SHARDS - 1))); do
  line=$(grep '^writeWaitChainJson ' "$OUT/wine-w$s.log" | tail -1 || true)
  total=$((total + $(echo "${line:-x 0}" | awk '{print $2}')))
  [ "$(cat "$OUT/wine-w$s.rc")" = 0 ] || { wrc=1; grep -E '^(CRASH|CHECK FAILED)' "$OUT/wine-w$s.log" || true; }
  wsecs=$(echo "$line" | awk -v m="$wsecs" '{print ($NF > m) ? $NF : m}')
done
echo "writeWaitChainJson $total inputs in $SHARDS shards, slowest shard ${wsecs} s"
ok=ok; { [ "$wrc" = 0 ] && [ "$total" -ge $((RUNS / SHARDS * SHARDS)) ]; } || ok=FAILED
row "wine writeWaitChainJson" "$ok" "$total inputs in $SHARDS shards, slowest ${wsecs} s"

# --- 2. fault injection -----------------------------------------------------
echo "==> faults injected around the host (test_faults)"
rm -f "$BUILD_DIR"/reports/test_faults*.txt
frc=0
# The rows are shared over several CTest tests (test_faults_1 ...), each in
# a Wine prefix of its own, so they run side by side.
(cd "$BUILD_DIR" && ctest -R '^test_faults(_[0-9]+)?$' -j"$(nproc)" --timeout 1800 >"$OUT/faults-ctest.log" 2>&1) || frc=$?
freports=("$BUILD_DIR"/reports/test_faults*.txt)
grep -hE '^QINFO' "${freports[@]}" 2>/dev/null | sed 's/^QINFO *: *FaultsTest::monitoringSurvivesFault([^)]*) //' || true
grep -hE '^FAIL' "${freports[@]}" 2>/dev/null || true
frows=$(cat "${freports[@]}" 2>/dev/null | grep -c '^QINFO' || true)
ftotals=$(cat "${freports[@]}" 2>/dev/null | awk '/^Totals:/ { p += $2; f += $4 } END { if (NR) printf "%d passed, %d failed", p, f }')
echo "Totals: ${ftotals:-no report}"
[ "$frc" = 0 ] && ok=ok || ok=FAILED
row "faults (test_faults)" "$ok" "$frows faults injected, ${ftotals:-no report}"

# --- 3. soak ----------------------------------------------------------------
echo "==> $CAPTURES captures of a thread holding every heap lock"
hrc=0
(cd "$BIN" && wine robustness_wine.exe heaplock "$CAPTURES") | tee "$OUT/heaplock.log" || hrc=$?
[ "$hrc" = 0 ] && ok=ok || ok=FAILED
row "captures under held heap locks" "$ok" "$(grep '^heaplock' "$OUT/heaplock.log" | cut -c10- || echo 'no result')"

echo "==> $CYCLES start, stop and term cycles"
crc=0
(cd "$BIN" && wine robustness_soak.exe cycles "$CYCLES") | tee "$OUT/cycles.log" || crc=$?
[ "$crc" = 0 ] && ok=ok || ok=FAILED
row "start/stop/term cycles" "$ok" "$(grep '^cycles' "$OUT/cycles.log" | cut -c8-); $(grep -E 'measure (start|end)' "$OUT/cycles.log" | awk '{printf "%s threads %s committed %s; ", $2, $4, $6}')"

echo "==> repeated hangs for $SOAK_SECONDS s"
src=0
(cd "$BIN" && wine robustness_soak.exe hangs "$SOAK_SECONDS") | tee "$OUT/hangs.log" || src=$?
[ "$src" = 0 ] && ok=ok || ok=FAILED
row "repeated-hang soak" "$ok" "$(grep '^hangs' "$OUT/hangs.log"); $(grep -E 'measure (start|end)' "$OUT/hangs.log" | awk '{printf "%s threads %s committed %s; ", $2, $4, $6}')"

echo
echo "==================== robustness summary ===================="
printf '%-44s %-8s %s\n' run result figures
for r in "${SUMMARY[@]}"; do echo "$r"; done
echo "(logs in $OUT)"
exit "$overall"
