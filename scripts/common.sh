# Shared by the build, test and demo commands: where things are, and the
# Wine and Xvfb set-up each command owns for its own run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${LAGSCOUT_CACHE:-$HOME/.cache/lagscout}"
BUILD_DIR="${LAGSCOUT_BUILD_DIR:-$ROOT/build}"

configure_and_build() {
  local t0=$(date +%s)
  echo "==> configuring and building in $BUILD_DIR"
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" \
      -DCMAKE_PREFIX_PATH="$CACHE/qt5;$CACHE/jsoncpp" >"$BUILD_DIR.configure.log" 2>&1 \
      || { cat "$BUILD_DIR.configure.log"; echo "configure FAILED" >&2; return 1; }
  fi
  cmake --build "$BUILD_DIR" -j"$(nproc)" >"$BUILD_DIR.build.log" 2>&1 \
    || { grep -E 'error|Error|undefined' "$BUILD_DIR.build.log" | head -60; echo "build FAILED (full log: $BUILD_DIR.build.log)" >&2; return 1; }
  echo "    built in $(( $(date +%s) - t0 )) s"
}

# Own Wine prefix and own Xvfb display for this run; stop_wine_display undoes it.
start_wine_display() {
  export WINEPREFIX="${LAGSCOUT_WINEPREFIX:-$BUILD_DIR/wineprefix}"
  export WINEARCH=win32
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # Xvfb picks the display itself (-displayfd): it takes the first number
  # whose lock it can create, so two runs on one machine never meet, where a
  # look at the lock files first and a start after it could pick the same one.
  local fdfile n=""
  fdfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fdfile" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do
    n=$(tr -dc 0-9 <"$fdfile")
    [ -n "$n" ] && [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  rm -f "$fdfile"
  [ -n "$n" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$n"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "==> creating Wine prefix $WINEPREFIX"
  fi
  # Start the server and Wine's own services now, detached from our output:
  # started by the first test instead, they would inherit its pipe and keep
  # CTest waiting for the end of its output.
  wineserver -p >/dev/null 2>&1 </dev/null || true
  wineboot -i >/dev/null 2>&1 </dev/null || true
}

stop_wine_display() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" >/dev/null 2>&1 || true
}

# Everything a command that runs Windows programs needs first: set-up,
# build, Wine prefix and display (stopped again when the command exits).
prepare_wine_run() {
  "$ROOT/scripts/setup-deps.sh"
  configure_and_build
  start_wine_display
  trap stop_wine_display EXIT
}
