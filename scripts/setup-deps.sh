#!/usr/bin/env bash
# Installs everything the lagscout build needs on a fresh Debian machine and
# cross-builds Qt 5.15 Core/Test and JsonCpp for i686 Windows into a cache
# outside the checkout. Idempotent: a stamp per step makes a second run quick.
#
#   LAGSCOUT_CACHE   cache root (default: $HOME/.cache/lagscout)
set -euo pipefail

CACHE="${LAGSCOUT_CACHE:-$HOME/.cache/lagscout}"
JOBS="$(nproc)"
QT_FLAGS="-xplatform win32-g++ -device-option CROSS_COMPILE=i686-w64-mingw32- -opensource -confirm-license -release -force-debug-info -shared -nomake examples -nomake tests -no-opengl -no-gui -no-widgets -no-dbus -no-icu -no-openssl -qt-pcre -qt-zlib -no-sql-sqlite -no-sql-odbc -no-feature-network -no-feature-sql -no-feature-xml -no-feature-concurrent"
QT_STAMP="qtbase-5.15 posix-threads build-id split-debug v4 $QT_FLAGS"
JSON_STAMP="jsoncpp-1.9 static posix-threads debug-info v2"
mkdir -p "$CACHE"

step_start=0
step() { step_start=$(date +%s); echo "==> $*"; }
done_step() { echo "    done in $(( $(date +%s) - step_start )) s"; }
fail() { echo "setup-deps: FAILED: $*" >&2; exit 1; }
trap 'fail "command failed at line $LINENO: $BASH_COMMAND"' ERR

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# --- Debian packages ------------------------------------------------------
PKGS="g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 xvfb cmake ninja-build dpkg-dev python3 xauth chromium llvm clang libclang-rt-dev lld postgresql python3-psycopg2 jq gcab"
need_pkgs=0
for p in g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386 xvfb cmake ninja-build dpkg-dev xauth chromium llvm clang libclang-rt-dev lld postgresql python3-psycopg2 jq gcab; do
  dpkg -s "$p" >/dev/null 2>&1 || { need_pkgs=1; break; }
done
if [ "$need_pkgs" = 1 ]; then
  step "installing Debian packages: $PKGS"
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq || fail "apt-get update"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $PKGS >/dev/null \
    || fail "apt-get install $PKGS"
  done_step
else
  echo "==> Debian packages present"
fi
command -v i686-w64-mingw32-g++-posix >/dev/null || fail "posix-thread mingw compiler missing"

# --- source packages ------------------------------------------------------
SRC="$CACHE/src"
fetch_sources() {
  mkdir -p "$SRC"
  if ! ls "$SRC"/qtbase-opensource-src_*.orig.tar.* >/dev/null 2>&1 || ! ls "$SRC"/libjsoncpp_*.orig.tar.* >/dev/null 2>&1; then
    step "fetching Debian source packages (qtbase-opensource-src, libjsoncpp)"
    if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ 2>/dev/null; then
      src_list=/etc/apt/sources.list.d/lagscout-src.sources
      if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $SUDO tee "$src_list" >/dev/null
      else
        printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' | $SUDO tee "$src_list" >/dev/null
      fi
      $SUDO apt-get update -qq || fail "apt-get update (sources)"
    fi
    (cd "$SRC" && apt-get source --download-only qtbase-opensource-src libjsoncpp >/dev/null) || fail "apt-get source"
    done_step
  fi
}

QT_PREFIX="$CACHE/qt5"
if [ "$(cat "$QT_PREFIX/.stamp" 2>/dev/null)" != "$QT_STAMP" ]; then
  fetch_sources
  step "cross-building Qt 5.15 Core and Test with split debug information (about 5 minutes)"
  rm -rf "$CACHE/qtbase-src" "$CACHE/qt-build" "$QT_PREFIX"
  mkdir -p "$CACHE/qtbase-src" "$CACHE/qt-build"
  tar -xf "$(ls "$SRC"/qtbase-opensource-src_*.orig.tar.* | head -1)" -C "$CACHE/qtbase-src" --strip-components=1
  # The posix-thread compilers give std::thread and std::call_once.
  mkspec_conf="$CACHE/qtbase-src/mkspecs/win32-g++/qmake.conf"
  grep -q 'posix' "$mkspec_conf" || cat >>"$mkspec_conf" <<'EOF'
QMAKE_CC  = $${CROSS_COMPILE}gcc-posix
QMAKE_CXX = $${CROSS_COMPILE}g++-posix
QMAKE_LINK = $${CROSS_COMPILE}g++-posix
QMAKE_LINK_C = $${CROSS_COMPILE}gcc-posix
EOF
  # Like our own images: a build id gives each DLL a CodeView identity that
  # the stack documents record, and the debug information (-force-debug-info:
  # -O2 -g instead of the stripping release link) moves to <dll>.debug beside
  # it after the install, so the triage tool names Qt's frames with lines.
  # Source paths in it from the root of Qt's tree (/qtbase/src/corelib/...),
  # not this cache's build folders, which are removed after the install. They
  # stay absolute: a relative name is read as relative to the compilation
  # folder, which would be named twice.
  cat >>"$mkspec_conf" <<EOF
QMAKE_LFLAGS += -Wl,--build-id
QMAKE_CFLAGS += -fdebug-prefix-map=$CACHE/qtbase-src=/qtbase -fdebug-prefix-map=$CACHE/qt-build=/qtbase
QMAKE_CXXFLAGS += -fdebug-prefix-map=$CACHE/qtbase-src=/qtbase -fdebug-prefix-map=$CACHE/qt-build=/qtbase
EOF
  (cd "$CACHE/qt-build" && "$CACHE/qtbase-src/configure" $QT_FLAGS -prefix "$QT_PREFIX" >"$CACHE/qt-configure.log" 2>&1) \
    || fail "Qt configure, see $CACHE/qt-configure.log"
  (cd "$CACHE/qt-build" && make -j"$JOBS" >"$CACHE/qt-make.log" 2>&1 && make install >>"$CACHE/qt-make.log" 2>&1) \
    || fail "Qt build, see $CACHE/qt-make.log"
  # The host tools (moc, rcc, ...) and their static library got -g too; they
  # need no symbols.
  strip "$QT_PREFIX"/bin/moc "$QT_PREFIX"/bin/rcc "$QT_PREFIX"/bin/qlalr "$QT_PREFIX"/bin/tracegen
  strip --strip-debug "$QT_PREFIX"/lib/libQt5Bootstrap.a
  for dll in "$QT_PREFIX"/bin/*.dll; do
    i686-w64-mingw32-objcopy --only-keep-debug "$dll" "$dll.debug"
    i686-w64-mingw32-objcopy --strip-all --add-gnu-debuglink="$dll.debug" "$dll"
  done
  echo "$QT_STAMP" >"$QT_PREFIX/.stamp"
  rm -rf "$CACHE/qt-build" "$CACHE/qtbase-src"
  done_step
else
  echo "==> Qt 5.15 for i686 Windows cached in $QT_PREFIX"
fi

JSON_PREFIX="$CACHE/jsoncpp"
if [ "$(cat "$JSON_PREFIX/.stamp" 2>/dev/null)" != "$JSON_STAMP" ]; then
  fetch_sources
  # Static, so it is linked into lagscout.dll and carries that DLL's build id;
  # -g gives its functions lines in the DLL's split debug file.
  step "cross-building JsonCpp"
  rm -rf "$CACHE/jsoncpp-src" "$CACHE/jsoncpp-build" "$JSON_PREFIX"
  mkdir -p "$CACHE/jsoncpp-src"
  tar -xf "$(ls "$SRC"/libjsoncpp_*.orig.tar.* | head -1)" -C "$CACHE/jsoncpp-src" --strip-components=1
  tc="$(cd "$(dirname "$0")/.." && pwd)/cmake/mingw-i686.cmake"
  cmake -S "$CACHE/jsoncpp-src" -B "$CACHE/jsoncpp-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$tc" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DCMAKE_INSTALL_PREFIX="$JSON_PREFIX" -DBUILD_STATIC_LIBS=ON -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=OFF \
    >"$CACHE/jsoncpp.log" 2>&1 || fail "JsonCpp configure, see $CACHE/jsoncpp.log"
  cmake --build "$CACHE/jsoncpp-build" --target install >>"$CACHE/jsoncpp.log" 2>&1 || fail "JsonCpp build, see $CACHE/jsoncpp.log"
  echo "$JSON_STAMP" >"$JSON_PREFIX/.stamp"
  rm -rf "$CACHE/jsoncpp-build" "$CACHE/jsoncpp-src"
  done_step
else
  echo "==> JsonCpp for i686 Windows cached in $JSON_PREFIX"
fi
echo "==> dependencies ready in $CACHE"
