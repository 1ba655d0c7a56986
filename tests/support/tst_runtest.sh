#!/usr/bin/env bash
# The test command's own harness checks its inputs: an impossible share is
# refused with a message and a failing exit before any program starts, and
# a share that selects no row of its program fails instead of passing with
# nothing run.
#
#   tst_runtest.sh RUNTEST PROGRAM ROWS-IN-PROGRAM-AT-MOST
set -uo pipefail
runtest=$1 program=$2 most=$3
failures=0
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# expect <exit code> <text in the message> <arguments...>
expect() {
  local want=$1 text=$2
  shift 2
  "$runtest" --report "$out/report.txt" "$@" >"$out/stdout" 2>"$out/stderr"
  local got=$?
  if [ "$got" != "$want" ] || ! grep -qF -- "$text" "$out/stderr"; then
    echo "FAIL: runtest.sh $* exited $got (expected $want) saying:"
    sed 's/^/    /' "$out/stdout" "$out/stderr"
    failures=$((failures + 1))
  else
    echo "ok: runtest.sh $* exited $got: $(head -1 "$out/stderr")"
  fi
}

for shard in 3/2 1/0 0/1 0/0 x/2 2 1/ /2 1/2/3 -1/2 +1/2; do
  expect 2 "impossible share --shard $shard" --shard "$shard" -- "$program"
done
# A share beyond the program's rows: a valid share that runs nothing.
expect 1 "selects no row" --shard "$most/$most" -- "$program"

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
