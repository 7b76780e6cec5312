#!/usr/bin/env bash
# Builds the libraries and runs every test: one workflow preset per build
# (configure, build, test; see CMakePresets.json): natively with gcc and
# clang, under AddressSanitizer+UndefinedBehaviorSanitizer and
# ThreadSanitizer, the fuzz targets, and the Windows builds (x64 and x86)
# under 64-bit and 32-bit Wine. Then makes the release packages
# (scripts/package.sh) and tests them as a user would (the package workflow),
# which installs the .deb for a moment and removes it again. Installs the
# Debian packages it misses first. Safe to run again: builds are incremental.
# Fails when any build or test fails.
#
#   scripts/test-all.sh            everything
#   JOBS=4 scripts/test-all.sh     fewer parallel compile jobs, and the 32-bit
#                                  Wine tests at most 4 at once
#   QUOR_SKIP_TSAN=1 ...           leave out the ThreadSanitizer build
#   QUOR_SKIP_FUZZ=1 ...           leave out the fuzz targets
#
# Each workflow prints the time it took (real, and the CPU time of user and
# system), the figures for a CI machine's budget.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/ensure-packages.sh

JOBS="${JOBS:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$JOBS"
# 32-bit Wine crashes now and then, more often with more tests than cores:
# its tests take one of JOBS cores each (tests/CMakeLists.txt). Every other
# preset runs 8 tests at once (most wait on sockets and time limits).
export QUOR_TEST_CORES="$JOBS"
# The whole suite runs, so the check that every report text is reached may
# not skip. The end-to-end tests under Wine set their own WINEDEBUG to read
# the event-log trace; every other test runs quietly.
export QUOR_WHOLE_SUITE=1 WINEDEBUG=-all
started=$SECONDS

step() { echo; echo "== $* ($((SECONDS - started)) s)"; }

step "Debian packages"
ensure_packages "${QUOR_PACKAGES[@]}"

workflows=(native clang windows windows-x86 asan)
if [[ "${QUOR_SKIP_TSAN:-0}" != 1 ]]; then
    workflows+=(tsan)
fi
if [[ "${QUOR_SKIP_FUZZ:-0}" != 1 ]]; then
    workflows+=(fuzz)
fi

trap stop_wine EXIT
step "Wine"
start_wine "$ROOT/build/wineprefix"

TIMEFORMAT="time: %R s real, %U s user, %S s system"
failed=()
# The tests labelled slow wait minutes in real time on an idle core. They
# run beside the later workflows, from when their build is made, and are
# waited for after the packages.
slow_pids=() slow_presets=()
start_slow() {
    local preset="$1-slow"
    echo "(the $preset tests run beside the next workflows: build/$1/$preset.log)"
    ctest --preset "$preset" >"build/$1/$preset.log" 2>&1 &
    slow_pids+=($!) slow_presets+=("$preset")
}
for workflow in "${workflows[@]}"; do
    step "workflow: $workflow"
    if time cmake --workflow --preset "$workflow"; then
        case "$workflow" in native|windows) start_slow "$workflow" ;; esac
    else
        failed+=("$workflow")
    fi
done
step "packages"
time JOBS="$JOBS" scripts/package.sh || failed+=(packages)
step "workflow: package"
time cmake --workflow --preset package || failed+=(package-tests)

for i in "${!slow_pids[@]}"; do
    step "tests: ${slow_presets[$i]}"
    status=0
    wait "${slow_pids[$i]}" || status=$?
    log="build/${slow_presets[$i]%-slow}/${slow_presets[$i]}.log"
    cat "$log"
    ((status == 0)) || failed+=("${slow_presets[$i]}")
done

step "done"
if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "all tests passed (${workflows[*]} ${slow_presets[*]} package) in $((SECONDS - started)) s"
