#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
# Every module header on its own, with only what its module links: an include of a module
# it does not depend on fails here too where no source of its own module includes it.
cmake --build build -j "$JOBS" --target all_verify_interface_header_sets
# The real whisper-server the recognition tests run against: built once per machine into a
# cache folder outside the clone.
HALYARD_WHISPER_SERVER=$(WHISPER_BUILD_JOBS=${WHISPER_BUILD_JOBS:-$JOBS} bash scripts/whisper-server.sh)
export HALYARD_WHISPER_SERVER
cd build
ctest --output-on-failure -j "$JOBS"
