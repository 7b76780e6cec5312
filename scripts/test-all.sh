#!/usr/bin/env bash
# Builds the libraries and runs every test: natively (gcc and clang), under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer, and the
# Windows builds (x64 and x86) under 64-bit and 32-bit Wine. Installs the
# Debian packages it misses first. Then makes the release packages
# (scripts/package.sh) and tests them as a user would (tests/package), which
# installs the .deb for a moment and removes it again.
# Safe to run again: builds are incremental.
#
#   scripts/test-all.sh            everything
#   JOBS=4 scripts/test-all.sh     fewer parallel compile jobs
#   TEST_JOBS=4 ...                fewer tests at once (default: JOBS, at least 8)
#   QUOR_SKIP_TSAN=1 ...           leave out the ThreadSanitizer build
#   QUOR_SKIP_FUZZ=1 ...           leave out the fuzz targets
#
# Each build step prints the time it took (real, and the CPU time of user and
# system), the figures for a CI machine's budget.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/ensure-packages.sh

JOBS="${JOBS:-$(nproc)}"
# Most tests wait on sockets, servers and time limits rather than compute,
# so more of them run at once than there are cores: on 2 cores the native
# tests take 46 s at -j 8 against 148 s at -j 2, under Wine 79 s against 210 s.
TEST_JOBS="${TEST_JOBS:-$((JOBS > 8 ? JOBS : 8))}"
started=$SECONDS

step() { echo; echo "== $* ($((SECONDS - started)) s)"; }

step "Debian packages"
ensure_packages "${QUOR_PACKAGES[@]}"

presets=(native clang windows windows-x86 asan)
if [[ "${QUOR_SKIP_TSAN:-0}" != 1 ]]; then
    presets+=(tsan)
fi

# Fuzzing: each libFuzzer target (clang 14) for a fixed number of inputs.
# QUOR_SKIP_FUZZ=1 leaves it out.
if [[ "${QUOR_SKIP_FUZZ:-0}" != 1 ]]; then
    presets+=(fuzz)
fi

TIMEFORMAT="build time: %R s real, %U s user, %S s system"
for preset in "${presets[@]}"; do
    step "configure and build: $preset"
    time {
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$JOBS"
    }
done

trap stop_wine EXIT
step "Wine"
start_wine "$ROOT/build/wineprefix"

failed=()
for preset in "${presets[@]}"; do
    step "tests: $preset"
    # The end-to-end tests under Wine set their own WINEDEBUG to read the
    # event-log trace; every other test runs quietly. The whole suite runs,
    # so the check that every report text is reached may not skip.
    # 32-bit Wine crashes now and then (see the README on windows-x86), more
    # often with more tests than cores: on 2 cores at -j 8 one test crashed
    # in both of its tries, at -j 2 none did. It runs one test per core.
    jobs="$TEST_JOBS"
    if [[ "$preset" == windows-x86 ]]; then
        jobs="$JOBS"
    fi
    if ! QUOR_WHOLE_SUITE=1 WINEDEBUG=-all ctest --preset "$preset" -j "$jobs"; then
        failed+=("$preset")
    fi
done

step "packages"
JOBS="$JOBS" scripts/package.sh
step "tests: packages"
version="$(sed -n 's/^project(quor_smtp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if ! /usr/bin/python3 tests/package/test_packages.py --packages build/packages --version "$version"; then
    failed+=(packages)
fi

step "done"
if ((${#failed[@]})); then
    echo "FAILED: tests of ${failed[*]}" >&2
    exit 1
fi
echo "all tests passed (${presets[*]} packages) in $((SECONDS - started)) s"
