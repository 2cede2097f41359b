#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it on this project folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "${JOBS:-$(nproc)}"
exec ./build/halyard-core/halyard --project-root "$PWD" "$@"
