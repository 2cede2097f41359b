#!/usr/bin/env bash
# Installs what is needed, builds the program (not its tests) and runs it on this project folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only the program: the tests and benchmarks are scripts/test.sh's. Both scripts share this
# build folder and its configuration, so neither rebuilds what the other built.
cmake --build build -j "${JOBS:-$(nproc)}" --target halyard
# Qt WebEngine (Chromium) will not start its sandbox as root.
if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
exec ./build/halyard-desktop/halyard "$@"
