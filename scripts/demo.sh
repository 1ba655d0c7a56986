#!/usr/bin/env bash
# Sets up everything, builds lagscout and runs the demo: the host application
# stand-in under Wine through a set of scenarios, with a readable summary as
# it goes and an HTML report at the end (build/demo/report.html).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# A prefix of the demo's own: it writes its settings and the user's TEMP
# into that registry, which the suite's prefix must not inherit.
export LAGSCOUT_WINEPREFIX="${LAGSCOUT_WINEPREFIX:-$BUILD_DIR/demo-wineprefix}"
prepare_wine_run
python3 "$ROOT/demo/run_demo.py" "$BUILD_DIR/bin" "$BUILD_DIR/demo"
