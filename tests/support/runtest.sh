#!/usr/bin/env bash
# Runs one QtTest program (or one share of its rows) under Wine for CTest.
#
#   runtest.sh --report FILE [--prefix DIR --template DIR] [--shard I/N] -- PROGRAM [ARGS...]
#   runtest.sh --command [--prefix DIR --template DIR] -- COMMAND [ARGS...]
#   runtest.sh --make-template DIR
#
# --prefix gives the program a Wine prefix of its own, copied from the
# template, so programs that write the registry run side by side: a prefix
# is one registry and one wineserver. --shard I/N runs every N-th row of the
# program, starting at row I (1-based), so a long table spreads over several
# CTest tests (an impossible share, or one that selects no row, fails); the
# rows are read from the program itself, so rows and
# functions added later are shared out without any list to keep.
# --command runs a native program (a Python test that starts Windows
# programs itself) in the prefix instead, judged by its exit code alone.
set -uo pipefail

export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# Starts the prefix's server and Wine's own services detached from our
# output: started by the test program instead, they would inherit CTest's
# pipe and keep it waiting for the end of the output long after the test.
start_server() {
  wineserver -p5 </dev/null >/dev/null 2>&1 || true
  wineboot -i </dev/null >/dev/null 2>&1 || true
}

wine_stamp() { wine --version 2>/dev/null; }

# The template is booted once; a copy of it starts in about a second.
make_template() {
  local dir=$1
  if [ -f "$dir/system.reg" ] && [ "$(cat "$dir/.lagscout-wine" 2>/dev/null)" = "$(wine_stamp)" ]; then
    return 0
  fi
  local fresh="$dir.new.$$"
  rm -rf "$fresh"
  mkdir -p "$(dirname "$dir")"
  echo "creating Wine prefix template $dir"
  (export WINEPREFIX=$fresh; wineboot -i </dev/null >/dev/null 2>&1; wineserver -w) || true
  [ -f "$fresh/system.reg" ] || { echo "wineboot made no prefix in $fresh" >&2; return 1; }
  wine_stamp >"$fresh/.lagscout-wine"
  rm -rf "$dir"
  mv "$fresh" "$dir"
}

# Program images and tables under the Windows folder are only read, so
# they are shared with the template by hard links; everything else (the
# registry, ini files, the users' folders) is a copy of its own.
copy_prefix() {
  local template=$1 prefix=$2
  if [ -d "$prefix" ]; then
    (export WINEPREFIX=$prefix; wineserver -k >/dev/null 2>&1) || true
    rm -rf "$prefix"
  fi
  mkdir -p "$(dirname "$prefix")"
  cp -a --link "$template" "$prefix" || return 1
  find "$prefix" -type f ! -path "$prefix/drive_c/windows/*" -print0 >"$prefix.own" || return 1
  find "$prefix/drive_c/windows" -type f ! \( -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' \
       -o -iname '*.sys' -o -iname '*.nls' -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' \
       -o -iname '*.vxd' -o -iname '*.tlb' -o -iname '*.ax' -o -iname '*.com' \) -print0 >>"$prefix.own" || return 1
  local f
  while IFS= read -r -d '' f; do
    cp -p "$f" "$f.own" && mv -f "$f.own" "$f" || return 1
  done <"$prefix.own"
  rm -f "$prefix.own"
}

# Prints the selectors (function or function:tag) of the program's rows.
list_rows() {
  local line class fn rest
  wine "$1" -datatags 2>/dev/null | tr -d '\r' | while IFS= read -r line; do
    read -r class fn rest <<<"$line"
    [ -n "$fn" ] || continue
    case "$fn" in initTestCase|cleanupTestCase|init|cleanup) continue ;; esac
    if [ -n "$rest" ]; then echo "$fn:$rest"; else echo "$fn"; fi
  done
}

if [ "${1:-}" = --make-template ]; then
  make_template "$2"
  exit
fi

report= prefix= template= shard= command=
while [ $# -gt 0 ]; do
  case "$1" in
    --report) report=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --template) template=$2; shift 2 ;;
    --shard) shard=$2; shift 2 ;;
    --command) command=1; shift ;;
    --) shift; break ;;
    *) echo "runtest.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
program=$1
shift

if [ -n "$prefix" ]; then
  copy_prefix "$template" "$prefix" || { echo "cannot copy $template to $prefix" >&2; exit 1; }
  export WINEPREFIX=$prefix
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  start_server
fi

if [ -n "$command" ]; then
  "$program" "$@"
  exit
fi

selectors=()
if [ -n "$shard" ]; then
  # I/N with 1 <= I <= N: anything else would run no row or every row.
  if ! [[ "$shard" =~ ^[1-9][0-9]{0,5}/[1-9][0-9]{0,5}$ ]] || [ "${shard%/*}" -gt "${shard#*/}" ]; then
    echo "runtest.sh: impossible share --shard $shard: give I/N with 1 <= I <= N" >&2
    exit 2
  fi
  index=${shard%/*} count=${shard#*/}
  mapfile -t rows < <(list_rows "$program")
  if [ "${#rows[@]}" = 0 ]; then
    echo "no rows listed by $program -datatags" >&2
    exit 1
  fi
  for i in "${!rows[@]}"; do
    [ $((i % count + 1)) = "$index" ] && selectors+=("${rows[$i]}")
  done
  # A share with nothing to run is a mistake in the share count: passing it
  # would hide that its rows run nowhere else either.
  if [ "${#selectors[@]}" = 0 ]; then
    echo "runtest.sh: share $shard of $program selects no row (${#rows[@]} rows in all)" >&2
    exit 1
  fi
  echo "share $shard of $program: ${selectors[*]}"
fi

rm -f "$report"
wine "$program" -o "$report,txt" "$@" "${selectors[@]}"
status=$?
# QtTest ends every report it finishes with this line; a program that ended
# without it was cut short (its server lost, killed) whatever its exit code.
if ! grep -q '^\*\*\*\*\*\*\*\*\* Finished testing of' "$report" 2>/dev/null; then
  echo "$(basename "$program") ended with exit code $status without finishing its report $report" >&2
  [ "$status" = 0 ] && status=1
fi
exit "$status"
