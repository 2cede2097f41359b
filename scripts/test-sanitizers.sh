#!/usr/bin/env bash
# Builds the core and server test programs and the headless program with AddressSanitizer
# and UndefinedBehaviorSanitizer together, and separately with ThreadSanitizer, each in a
# build folder of its own (build-asan, build-tsan), and runs the unit and end-to-end tests
# under each. Every sanitizer report fails the run, except the known false positives of
# the libraries, listed with their reasons in scripts/tsan-suppressions.txt and
# scripts/lsan-suppressions.txt.
# Reports go to files (one per process, the headless program's included) in
# BUILD/sanitizer-reports/, and any file there fails the run, so that a report from a
# process whose exit status nobody reads is not lost either.
#
#   scripts/test-sanitizers.sh            both builds, one after the other
#   scripts/test-sanitizers.sh tsan       only the named ones (asan, tsan)
#   JOBS=N ...                            parallel build jobs and tests (default: the cores)
#
# Not part of .ci/run: on two cores it would double CI's time.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
JOBS=${JOBS:-$(nproc)}
variants=("$@")
[ ${#variants[@]} -gt 0 ] || variants=(asan tsan)

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# The real whisper-server of the recognition tests (not instrumented: it is not ours).
HALYARD_WHISPER_SERVER=$(WHISPER_BUILD_JOBS=${WHISPER_BUILD_JOBS:-$JOBS} bash scripts/whisper-server.sh)
export HALYARD_WHISPER_SERVER

failed=()
for variant in "${variants[@]}"; do
  case "$variant" in
    asan) flags="-fsanitize=address,undefined -fno-omit-frame-pointer" ;;
    tsan) flags="-fsanitize=thread" ;;
    *) echo "unknown sanitizer build: $variant (asan or tsan)" >&2; exit 2 ;;
  esac
  build="build-$variant"
  reports="$root/$build/sanitizer-reports"
  started=$SECONDS
  echo "=== $variant: building in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALYARD_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=$flags" "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$JOBS" --target halyard_core_tests halyard_server_tests halyard-server-headless
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "=== $variant: testing"
  status=0
  (
    cd "$build"
    # halt_on_error: the first report ends the process, so its test fails. LeakSanitizer
    # runs with AddressSanitizer.
    export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1"
    export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt"
    # The core's and the server's test programs only (the desktop's and the browser tests
    # are not built here).
    programs='^halyard_(core|server)_tests$'
    if [ "$variant" = asan ]; then
      # The tests that open the real sound device (through PortAudio and ALSA) run apart:
      # ALSA's plug-ins leave allocations behind when they are unloaded, which only a
      # stack through the uninstrumented libraries can tell from ours, and that takes the
      # slow unwinder on every allocation (too slow for the whole suite). A new test that
      # opens the device joins this list when its run reports that leak.
      # (set -e does not hold here, left of ||: each run's status is kept by hand.)
      real_device='^(AudioRealDevice|AudioRealDeviceEndpoints|AudioEndpoints|LocalRoadTest|RealtimeSessionTest)\.'
      tests=0
      ctest -j "$JOBS" --output-on-failure -L "$programs" -E "$real_device" || tests=1
      ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" \
        LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0" \
        ctest -j "$JOBS" --output-on-failure -L "$programs" -R "$real_device" || tests=1
      exit "$tests"
    else
      ctest -j "$JOBS" --output-on-failure -L "$programs"
    fi
  ) || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "=== $variant: sanitizer reports"
    for f in "$reports"/*; do
      echo "--- $f"
      cat "$f"
    done
    status=1
  fi
  echo "=== $variant: $([ "$status" -eq 0 ] && echo passed || echo FAILED) in $((SECONDS - started)) s"
  [ "$status" -eq 0 ] || failed+=("$variant")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitizer runs failed: ${failed[*]}" >&2
  exit 1
fi
echo "sanitizer runs passed: ${variants[*]}"
