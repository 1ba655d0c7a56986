#!/usr/bin/env bash
# Runs the benchmark programs of two revisions side by side in one run:
#   scripts/bench-compare.sh <rev> [<rev2>]
# A is <rev>, B is <rev2> (default: this checkout as it is, built in its own
# build folder). A given revision is checked out in a temporary worktree and
# built in a folder of its own beside it, against the cached Qt and JsonCpp;
# both are removed at the end. Then the same programs of A and B run in
# rounds, interleaved (A then B, and B then A in every other round), so the
# load of a shared machine falls on both alike. Per figure it prints the
# median over the rounds with [lowest..highest round] for A and for B, and
# the ratio B/A taken per round (median [lowest..highest]).
#
# Environment: BENCH_ROUNDS (4), BENCH_PROGRAMS ("bench_lagscout bench_stack
# bench_passes"), BENCH_ARGS_<program> (the program's arguments; defaults
# below, shorter than scripts/bench.sh's), BENCH_KEEP (a folder: the raw
# outputs are kept there).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 <rev> [<rev2>]" >&2; exit 2; }
rounds="${BENCH_ROUNDS:-4}"
programs="${BENCH_PROGRAMS:-bench_lagscout bench_stack bench_passes}"
: "${BENCH_ARGS_bench_lagscout:=500 5 3}"  # captures, idle seconds, repeats
: "${BENCH_ARGS_bench_stack:=500 3}"       # captures, repeats
: "${BENCH_ARGS_bench_passes:=10 1 1}"     # idle seconds, hangs, host runs

"$ROOT/scripts/setup-deps.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/bench-compare.XXXXXX")
worktrees=()
cleanup() {
  stop_wine_display
  for tree in "${worktrees[@]}"; do
    git -C "$ROOT" worktree remove --force "$tree" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Builds one side: its label and bin folder in label_<side> and bin_<side>.
build_side() {
  local rev="$1" side="$2" sha tree
  if [ -z "$rev" ]; then
    configure_and_build
    local dirty=""
    [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no)" ] && dirty=", with uncommitted changes"
    printf -v "label_$side" '%s' "this checkout ($(git -C "$ROOT" rev-parse --short HEAD)$dirty)"
    printf -v "bin_$side" '%s' "$BUILD_DIR/bin"
    return
  fi
  sha=$(git -C "$ROOT" rev-parse --verify "$rev^{commit}")
  tree="$work/$side-src"
  git -C "$ROOT" worktree add --detach "$tree" "$sha" >/dev/null 2>&1
  worktrees+=("$tree")
  (ROOT="$tree" BUILD_DIR="$work/$side-build" configure_and_build)
  printf -v "label_$side" '%s' "$rev ($(git -C "$ROOT" rev-parse --short "$sha"))"
  printf -v "bin_$side" '%s' "$work/$side-build/bin"
}
build_side "$1" A
build_side "${2:-}" B

export LAGSCOUT_WINEPREFIX="$work/wineprefix"
start_wine_display

out="${BENCH_KEEP:-$work/out}"
mkdir -p "$out"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then order="A B"; else order="B A"; fi
  for program in $programs; do
    argsvar="BENCH_ARGS_$program"
    for side in $order; do
      if [ "$side" = A ]; then bin="$bin_A"; else bin="$bin_B"; fi
      echo "==> round $round/$rounds: $program of $side" >&2
      (cd "$bin" && wine "$program.exe" ${!argsvar}) >"$out/$program.$side.$round.txt" 2>&1 \
        || echo "    ($program of $side ended with $?)" >&2
    done
  done
done

echo
echo "A: $label_A"
echo "B: $label_B"
echo "$rounds rounds, interleaved; per figure: median [lowest..highest round]; B/A per round"
/usr/bin/python3 "$ROOT/bench/compare_figures.py" "$out" "$rounds" $programs
