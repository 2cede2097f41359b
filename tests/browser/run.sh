#!/usr/bin/env bash
# Runs one browser test against the headless server (install.sh first).
#   run.sh SERVER_BINARY ARTIFACT_DIR TEST_FILE
set -euo pipefail
server="$(realpath "$1")"
artifacts="$(realpath -m "$2")"
cd "$(dirname "$0")"
[ -d node_modules/playwright-core ] || bash install.sh
export HALYARD_SERVER_BIN="$server"
export HALYARD_TEST_ARTIFACTS="$artifacts"
mkdir -p "$HALYARD_TEST_ARTIFACTS"
exec node "$3"
