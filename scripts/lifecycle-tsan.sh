#!/usr/bin/env bash
# The controller's lifecycle built natively with clang and ThreadSanitizer
# (fuzz/native/lifecycle_stress.cpp, with a fake monitor thread), run from
# four threads in a seeded random order, and judged: exit 0, every check
# held, no ThreadSanitizer report.
#
#   lifecycle-tsan.sh <build folder> <operations> <seed>...
#
# Exit 77 (skipped, for CTest) when clang or its ThreadSanitizer runtime is
# not installed; scripts/robustness.sh installs both.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out=$1 ops=$2
shift 2
seeds=("$@")
[ "${#seeds[@]}" -gt 0 ] || seeds=(20261225)
command -v clang++ >/dev/null 2>&1 || { echo "clang++ is not installed: skipped"; exit 77; }
mkdir -p "$out"
program="$out/lifecycle_stress"
if ! clang++ -std=c++17 -fsanitize=thread -O1 -g -fno-omit-frame-pointer -pthread -I"$ROOT/src" \
    "$ROOT/fuzz/native/lifecycle_stress.cpp" -o "$program" >"$out/lifecycle_stress-build.log" 2>&1; then
  if grep -qE 'libclang_rt\.tsan|cannot find -l?clang_rt' "$out/lifecycle_stress-build.log"; then
    echo "no ThreadSanitizer runtime for clang: skipped"; exit 77
  fi
  cat "$out/lifecycle_stress-build.log"; exit 1
fi
status=0
for seed in "${seeds[@]}"; do
  log="$out/lifecycle_stress-$seed.log"
  rc=0
  TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1" "$program" "$ops" "$seed" >"$log" 2>&1 || rc=$?
  reports=$(grep -c 'WARNING: ThreadSanitizer' "$log" || true)
  grep -E '^lifecycle|CHECK FAILED' "$log"
  echo "lifecycle seed $seed: exit $rc, $reports ThreadSanitizer reports (log $log)"
  if [ "$rc" != 0 ] || [ "$reports" != 0 ]; then
    grep -m1 -A12 'WARNING: ThreadSanitizer' "$log" || true
    status=1
  fi
done
exit "$status"
