#!/usr/bin/env bash
# Reads lagscout's hang reports: symbolized stacks, hang groups and a verdict.
#   scripts/triage.sh [--json] [--html FILE] [--symbols PATH]... [--offline] [--quiet] INPUT...
#     (PATH: a folder, a store, or srv*CACHE*http(s)://SERVER elements; see docs/symbols.md)
#   scripts/triage.sh symstore add --store DIR FILE...   (publish images, .debug files, databases)
#   scripts/triage.sh ingest --store URL [--symbols DIR]... [--quiet] INPUT...
#   scripts/triage.sh resymbolize --store URL --symbols DIR... [--quiet]
#   scripts/triage.sh report --store URL [--version V] [--since DATE] [--json] [--html FILE]
#   scripts/triage.sh copy --store URL --to URL [--quiet]
# (URL: an SQLite file, or postgresql://... with python3-psycopg2 installed)
# Needs python3 and llvm-symbolizer (Debian package llvm), installed here when missing,
# and gcab (Debian package gcab) for compressed files from symbol servers.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! command -v llvm-symbolizer >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  echo "triage: installing the Debian package llvm (llvm-symbolizer)" >&2
  $SUDO apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends llvm >&2
fi
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=python3
exec "$PYTHON" "$ROOT/triage/triage.py" "$@"
