#!/usr/bin/env bash
# Robustness runs, with their own set-up, printing figures and a summary:
#   1. native fuzzing of the pure parsers (clang, libFuzzer, AddressSanitizer,
#      UndefinedBehaviorSanitizer) and the randomised loop under Wine;
#   2. faults injected around the host application stand-in (test_faults);
#   3. soak: start/stop/term cycles, repeated hangs, captures of a thread
#      holding every heap lock;
#   4. the controller's lifecycle: natively under ThreadSanitizer with a fake
#      monitor thread, and through the exports in the host stand-in under
#      Wine (random rounds from three host threads, the application object
#      destroyed while they call), and a "Do" while the probe waits on a
#      window that answers WM_NULL slowly, run again and again, and an
#      over-limit storm (stops that land in the dump wait, each followed
#      within 0.1 s by a start, from two host threads) in many processes,
#      several at once.
# Not part of the test command (it runs for a quarter of an hour or more).
#
#   LAGSCOUT_FUZZ_RUNS     inputs per fuzz target and seed (default 1000000)
#   LAGSCOUT_SEED          seeds of the fuzzers and of the randomised loop
#                          under Wine, separated by commas or blanks; every
#                          target runs once per seed (default 20261222,424242,7)
#   LAGSCOUT_CYCLES        start/stop/term cycles (default 1000)
#   LAGSCOUT_SOAK_SECONDS  length of the repeated-hang soak (default 180)
#   LAGSCOUT_CAPTURES      captures of the heap-locking thread (default 10000)
#   LAGSCOUT_LIFECYCLE_OPS operations per seed of the lifecycle under
#                          ThreadSanitizer (default 1000000)
#   LAGSCOUT_CHAOS_SECONDS length of the lifecycle rounds under Wine (default 600)
#   LAGSCOUT_SLOWNULL_RUNS runs of a "Do" that lands in the probe's wait on a
#                          window answering WM_NULL slowly (default 10)
#   LAGSCOUT_STORM_RUNS    host processes of the over-limit storm (default 24)
#   LAGSCOUT_STORM_PAIRS   stop/start pairs in each (default 100)
#   LAGSCOUT_STORM_JOBS    storm processes at once (default 6)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

RUNS="${LAGSCOUT_FUZZ_RUNS:-1000000}"
SEEDS=$(echo "${LAGSCOUT_SEED:-20261222,424242,7}" | tr ',' ' ')
CYCLES="${LAGSCOUT_CYCLES:-1000}"
SOAK_SECONDS="${LAGSCOUT_SOAK_SECONDS:-180}"
CAPTURES="${LAGSCOUT_CAPTURES:-10000}"
LIFECYCLE_OPS="${LAGSCOUT_LIFECYCLE_OPS:-1000000}"
CHAOS_SECONDS="${LAGSCOUT_CHAOS_SECONDS:-600}"
SLOWNULL_RUNS="${LAGSCOUT_SLOWNULL_RUNS:-10}"
STORM_RUNS="${LAGSCOUT_STORM_RUNS:-24}"
STORM_PAIRS="${LAGSCOUT_STORM_PAIRS:-100}"
STORM_JOBS="${LAGSCOUT_STORM_JOBS:-6}"
FUZZ_BUILD="$BUILD_DIR/native-fuzz"
OUT="$BUILD_DIR/robustness"
SUMMARY=()
overall=0
row() { SUMMARY+=("$(printf '%-52s %-8s %s' "$1" "$2" "$3")"); [ "$2" = ok ] || overall=1; }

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
# Inputs that once broke a target are kept in fuzz/native/corpus/<target>
# and run first on every seed; new inputs go to a corpus in the build folder.
echo "==> native fuzzing, $RUNS inputs per target and seed (seeds $SEEDS)"
NATIVE_TARGETS="limittext restart gate codeview framewalk stackdocuments"
pids=()
for seed in $SEEDS; do
  for t in $NATIVE_TARGETS; do
    run="$t-$seed"
    mkdir -p "$OUT/corpus-$run" "$OUT/artifacts-$run"
    kept=(); [ -d "$ROOT/fuzz/native/corpus/$t" ] && kept=("$ROOT/fuzz/native/corpus/$t")
    # errexit would end the subshell at a failing fuzzer, before its code is
    # written: the code is caught, not left to the shell.
    ( start=$SECONDS; rc=0
      cd "$OUT/artifacts-$run" && "$FUZZ_BUILD/fuzz_$t" -runs="$RUNS" -max_len=4096 -seed="$seed" \
        -print_final_stats=1 -artifact_prefix="$OUT/artifacts-$run/" "$OUT/corpus-$run" "${kept[@]}" \
        >"$OUT/native-$run.log" 2>&1 || rc=$?
      echo "$rc $((SECONDS - start))" >"$OUT/native-$run.rc" ) &
    pids+=($!)
  done
done
wait "${pids[@]}"
printf '%-16s %10s %10s %8s %11s %8s\n' target seed inputs crashes sanitizer seconds
for seed in $SEEDS; do
  for t in $NATIVE_TARGETS; do
    run="$t-$seed"; log="$OUT/native-$run.log"
    read -r rc secs <"$OUT/native-$run.rc" || { rc="?"; secs="?"; }
    # libFuzzer prints its final figures on a crash too.
    inputs=$(grep -E '^stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}' || true)
    crashes=$(find "$OUT/artifacts-$run" -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' | wc -l)
    reports=$(grep -cE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer|FUZZ_CHECK failed' "$log" || true)
    printf '%-16s %10s %10s %8s %11s %8s\n' "$t" "$seed" "${inputs:-0}" "$crashes" "$reports" "$secs"
    if [ "$rc" = 0 ] && [ "${inputs:-0}" -ge "$RUNS" ] && [ "$crashes" = 0 ] && [ "$reports" = 0 ]; then
      row "native fuzz $t seed $seed" ok "${inputs:-0} inputs, $secs s"
    else
      reason=$(grep -m1 -E 'FUZZ_CHECK failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log" || true)
      saved=$(grep -m1 -oE 'Test unit written to [^ ]+' "$log" | cut -d' ' -f5 || true)
      echo "  $t seed $seed stopped (exit $rc): ${reason:-no reason in $log}"
      [ -n "$saved" ] && echo "  input saved as $saved"
      row "native fuzz $t seed $seed" FAILED \
        "${inputs:-0} inputs, exit $rc, ${reason:-no reason in the log}${saved:+, input saved as $saved}"
    fi
  done
done

# --- 1c. the lifecycle under ThreadSanitizer ------------------------------
echo "==> the controller's lifecycle under ThreadSanitizer, $LIFECYCLE_OPS operations per seed (seeds $SEEDS)"
lrc=0
"$ROOT/scripts/lifecycle-tsan.sh" "$OUT/lifecycle-tsan" "$LIFECYCLE_OPS" $SEEDS | tee "$OUT/lifecycle-tsan.log" || lrc=$?
for seed in $SEEDS; do
  ops=$(grep -E "^lifecycle [0-9]+ operations" "$OUT/lifecycle-tsan/lifecycle_stress-$seed.log" 2>/dev/null | awk '{print $2, "operations in", $5, "s"}')
  verdict=$(grep -E "^lifecycle seed $seed: exit" "$OUT/lifecycle-tsan.log" | cut -d: -f2- || echo " no result")
  { [ "$lrc" = 0 ] && [ -n "$ops" ]; } && ok=ok || ok=FAILED
  row "lifecycle under ThreadSanitizer seed $seed" "$ok" "${ops:-no figures};$verdict"
done

# --- Wine from here on ------------------------------------------------------
start_wine_display
trap stop_wine_display EXIT
BIN="$BUILD_DIR/bin"

# --- 1b. randomised loop under Wine ---------------------------------------
echo "==> randomised inputs under Wine, $RUNS per target and seed (seeds $SEEDS)"
WINE_TARGETS=("KCommandLineParser::parse" "selectArguments" "percentGateDecision" "parseLimitText"
  "parseRestartText+restart helper" "codeViewSignature" "walkFramePointers" "buildStackWalkInfo+buildCrashInfo"
  "appendThreadNodes+waitChainJson")
# The file writer does a file write and read per input: ten shards with
# seeds of their own share the work.
SHARDS=10
# One seed at a time: a seed's targets and shards fill the machine.
for seed in $SEEDS; do
  pids=() # only our own jobs are waited for: Xvfb runs in the background too
  i=0
  for t in "${WINE_TARGETS[@]}"; do
    ( rc=0; cd "$BIN" && wine robustness_wine.exe fuzz "$RUNS" "$seed" "$t" >"$OUT/wine-$seed-$i.log" 2>&1 || rc=$?
      echo "$rc" >"$OUT/wine-$seed-$i.rc" ) &
    pids+=($!)
    i=$((i + 1))
  done
  for s in $(seq 0 $((SHARDS - 1))); do
    ( rc=0; cd "$BIN" && wine robustness_wine.exe fuzz $((RUNS / SHARDS)) $((seed + s + 1)) writeWaitChainJson \
        >"$OUT/wine-$seed-w$s.log" 2>&1 || rc=$?
      echo "$rc" >"$OUT/wine-$seed-w$s.rc" ) &
    pids+=($!)
  done
  wait "${pids[@]}"
  i=0
  for t in "${WINE_TARGETS[@]}"; do
    log="$OUT/wine-$seed-$i.log"
    line=$(grep -F "$t " "$log" | grep -v '^target' | tail -1 || true)
    inputs=$(echo "$line" | awk '{print $(NF-2)}'); secs=$(echo "$line" | awk '{print $NF}')
    rc=$(cat "$OUT/wine-$seed-$i.rc"); crash=$(grep -E '^(CRASH|CHECK FAILED)' "$log" || true)
    echo "seed $seed: ${line:-$t: no result} ${crash}"
    ok=ok; { [ "$rc" = 0 ] && [ "${inputs:-0}" -ge "$RUNS" ]; } || ok=FAILED
    row "wine $t seed $seed" "$ok" "${inputs:-0} inputs, exit $rc, ${secs:-?} s ${crash}"
    i=$((i + 1))
  done
  total=0; wrc=0; wsecs=0; wcrash=""
  for s in $(seq 0 $((SHARDS - 1))); do
    line=$(grep '^writeWaitChainJson ' "$OUT/wine-$seed-w$s.log" | tail -1 || true)
    total=$((total + $(echo "${line:-x 0}" | awk '{print $2}')))
    [ "$(cat "$OUT/wine-$seed-w$s.rc")" = 0 ] || {
      wrc=1; wcrash="$wcrash $(grep -E '^(CRASH|CHECK FAILED)' "$OUT/wine-$seed-w$s.log" || echo "shard $s: no result")"; }
    wsecs=$(echo "$line" | awk -v m="$wsecs" '{print ($NF > m) ? $NF : m}')
  done
  echo "seed $seed: writeWaitChainJson $total inputs in $SHARDS shards (seeds $((seed + 1))..$((seed + SHARDS))), slowest shard ${wsecs} s${wcrash}"
  ok=ok; { [ "$wrc" = 0 ] && [ "$total" -ge $((RUNS / SHARDS * SHARDS)) ]; } || ok=FAILED
  row "wine writeWaitChainJson seed $seed" "$ok" "$total inputs in $SHARDS shards, slowest ${wsecs} s${wcrash}"
done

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
row "repeated-hang soak" "$ok" "$(grep '^hangs' "$OUT/hangs.log"); $(grep -E 'measure (start|end)' "$OUT/hangs.log" | awk '{printf "%s threads %s committed %s; ", $2, $4, $6}')$(grep '^memory per hang' "$OUT/hangs.log")"

# --- 4. the lifecycle through the exports -----------------------------------
echo "==> the lifecycle through the exports under Wine for $CHAOS_SECONDS s"
"$ROOT/tests/support/runtest.sh" --make-template "$BUILD_DIR/wineprefix-template" >/dev/null 2>&1 || true
rm -rf "$OUT/prefix-chaos"
xrc=0
(cd "$BIN" && LAGSCOUT_CHAOS_SECONDS="$CHAOS_SECONDS" LAGSCOUT_SEED="${SEEDS%% *}" QTEST_FUNCTION_TIMEOUT=$(( (CHAOS_SECONDS + 300) * 1000 )) \
  "$ROOT/tests/support/runtest.sh" --report "$OUT/lifecycle-chaos.txt" --prefix "$OUT/prefix-chaos" \
  --template "$BUILD_DIR/wineprefix-template" -- "$BIN/test_plugin_stress.exe" lifecycleInRandomOrderThroughExports) \
  >"$OUT/lifecycle-chaos.log" 2>&1 || xrc=$?
grep -h '^QINFO' "$OUT/lifecycle-chaos.txt" 2>/dev/null | sed 's/^QINFO *: *[^ ]* //' || true
# The summary row: the figures and the objects kept at a stop's bound, on one line.
figures=$(grep -h '^QINFO' "$OUT/lifecycle-chaos.txt" 2>/dev/null | head -2 | sed 's/^QINFO *: *[^ ]* //' | paste -sd';' || true)
grep -h '^FAIL' "$OUT/lifecycle-chaos.txt" 2>/dev/null || true
[ "$xrc" = 0 ] && ok=ok || ok=FAILED
row "lifecycle through the exports (Wine)" "$ok" "${figures:-no figures (see $OUT/lifecycle-chaos.log)}"

echo "==> a \"Do\" in the probe's wait on a slow window, $SLOWNULL_RUNS runs"
slow_ok=0 slow_ms=()
for i in $(seq "$SLOWNULL_RUNS"); do
  rm -rf "$OUT/prefix-slownull"
  src=0
  (cd "$BIN" && "$ROOT/tests/support/runtest.sh" --report "$OUT/slownull-$i.txt" --prefix "$OUT/prefix-slownull" \
    --template "$BUILD_DIR/wineprefix-template" -- "$BIN/test_monitorhost.exe" transferWhileProbeWaitsOnSlowWindow) \
    >>"$OUT/slownull.log" 2>&1 || src=$?
  [ "$src" = 0 ] && slow_ok=$((slow_ok + 1))
  slow_ms+=("$(grep -ho 'after [0-9]* ms' "$OUT/slownull-$i.txt" 2>/dev/null | grep -o '[0-9]*' || echo '?')")
done
[ "$slow_ok" = "$SLOWNULL_RUNS" ] && ok=ok || ok=FAILED
row "\"Do\" during a slow WM_NULL (Wine)" "$ok" "$slow_ok of $SLOWNULL_RUNS handled within the bound, never kept or forced; answered after ${slow_ms[*]} ms"

echo "==> an over-limit storm, $STORM_RUNS processes of $STORM_PAIRS stop/start pairs, $STORM_JOBS at once"
storm_ok=0
storm_run() {
  local i=$1 rc=0
  rm -rf "$OUT/prefix-storm-$i"
  (cd "$BIN" && LAGSCOUT_STORM_PAIRS="$STORM_PAIRS" LAGSCOUT_SEED=$(( ${SEEDS%% *} + i )) \
    QTEST_FUNCTION_TIMEOUT=$(( (STORM_PAIRS * 30 + 300) * 1000 )) \
    "$ROOT/tests/support/runtest.sh" --report "$OUT/storm-$i.txt" --prefix "$OUT/prefix-storm-$i" \
    --template "$BUILD_DIR/wineprefix-template" -- "$BIN/test_plugin_stress.exe" stopsInTheDumpWaitOfAnOverLimitStorm) \
    >"$OUT/storm-$i.log" 2>&1 || rc=$?
  rm -rf "$OUT/prefix-storm-$i"
  echo "$rc" >"$OUT/storm-$i.rc"
}
i=1
while [ "$i" -le "$STORM_RUNS" ]; do
  pids=()
  for _ in $(seq "$STORM_JOBS"); do
    [ "$i" -le "$STORM_RUNS" ] || break
    storm_run "$i" &
    pids+=($!)
    i=$((i + 1))
  done
  wait "${pids[@]}"
done
for i in $(seq "$STORM_RUNS"); do
  [ "$(cat "$OUT/storm-$i.rc" 2>/dev/null)" = 0 ] && storm_ok=$((storm_ok + 1))
  grep -h '^QINFO' "$OUT/storm-$i.txt" 2>/dev/null | sed "s/^QINFO *: *[^ ]* /run $i: /" || echo "run $i: no figures"
  grep -h '^FAIL' "$OUT/storm-$i.txt" 2>/dev/null || true
done
longest=$(grep -ho '"Do" [0-9]* ms' "$OUT"/storm-*.txt 2>/dev/null | awk '$2 > m { m = $2 } END { print m + 0 }')
[ "$storm_ok" = "$STORM_RUNS" ] && ok=ok || ok=FAILED
row "over-limit storm (Wine)" "$ok" "$storm_ok of $STORM_RUNS clean ($STORM_PAIRS pairs each, $STORM_JOBS at once); longest \"Do\" ${longest} ms"

echo
echo "==================== robustness summary ===================="
printf '%-52s %-8s %s\n' run result figures
for r in "${SUMMARY[@]}"; do echo "$r"; done
echo "(logs in $OUT)"
exit "$overall"
