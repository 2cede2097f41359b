#!/usr/bin/env bash
# Installs the Node peer's pinned packages (package-lock.json) beside this script.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error
