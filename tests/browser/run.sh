#!/usr/bin/env bash
# Installs the browser driver (from the lock file) and runs the browser tests.
#   run.sh SERVER_BINARY [ARTIFACT_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"
if [ ! -d node_modules/playwright-core ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
export HALYARD_SERVER_BIN="$1"
export HALYARD_TEST_ARTIFACTS="${2:-${TMPDIR:-/tmp}}"
mkdir -p "$HALYARD_TEST_ARTIFACTS"
exec node panel_demo_test.mjs
