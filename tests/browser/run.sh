#!/usr/bin/env bash
# Installs the browser driver (from the lock file) and runs the browser tests.
#   run.sh SERVER_BINARY [ARTIFACT_DIR]
set -euo pipefail
server="$(realpath "$1")"
artifacts="$(realpath -m "${2:-${TMPDIR:-/tmp}}")"
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
export HALYARD_SERVER_BIN="$server"
export HALYARD_TEST_ARTIFACTS="$artifacts"
mkdir -p "$HALYARD_TEST_ARTIFACTS"
exec node panel_demo_test.mjs
