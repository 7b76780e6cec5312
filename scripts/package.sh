#!/usr/bin/env bash
# Makes the four packages, into build/packages (QUOR_PACKAGE_DIR):
#   quor_smtp-<version>-win64.zip, quor_smtp-<version>-win32.zip,
#   quor_smtp-<version>-linux-x86_64.tar.gz and quor_smtp_<version>_amd64.deb,
# each by the workflow of its release preset (configure, build, CPack; see
# CMakePresets.json). Installs the Debian packages it misses first. Safe to
# run again: builds are incremental and the packages are made anew. The
# package preset tests them (ctest --preset package, after this).
#
#   scripts/package.sh             all four
#   JOBS=4 scripts/package.sh      fewer parallel compile jobs
#   QUOR_SIGN_PFX=FILE QUOR_SIGN_PASSWORD=PASSWORD scripts/package.sh
#                                  the zips' DLLs and quor-send.exe signed
#                                  (Authenticode, SHA-256, osslsigncode) with
#                                  the PKCS#12 file's certificate; with
#                                  QUOR_SIGN_TIMESTAMP=URL also timestamped
#                                  by that RFC 3161 server (cmake/QuorSign.cmake)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/ensure-packages.sh

export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}"
OUT="${QUOR_PACKAGE_DIR:-$ROOT/build/packages}"

ensure_packages "${QUOR_PACKAGES[@]}"
if [[ -n ${QUOR_SIGN_PFX:-} ]]; then
    if [[ ! -f $QUOR_SIGN_PFX ]]; then
        echo "error: QUOR_SIGN_PFX: no file $QUOR_SIGN_PFX" >&2
        exit 1
    fi
    # CPack's signing step runs in other folders.
    QUOR_SIGN_PFX="$(realpath "$QUOR_SIGN_PFX")"
    export QUOR_SIGN_PFX QUOR_SIGN_PASSWORD="${QUOR_SIGN_PASSWORD:-}"
    echo "== signing the Windows binaries with $QUOR_SIGN_PFX${QUOR_SIGN_TIMESTAMP:+, timestamp $QUOR_SIGN_TIMESTAMP}"
fi

rm -rf "$OUT"
mkdir -p "$OUT"
TIMEFORMAT="time: %R s real, %U s user, %S s system"
for preset in release-linux release-windows release-windows-x86; do
    echo "== package: $preset"
    # CPack works in a folder of its own (the package preset's); only the
    # packages move on.
    work="$ROOT/build/$preset/cpack"
    rm -rf "$work"
    # A build configured with another toolchain than the preset's now (the
    # Windows releases moved from GCC to clang) is configured afresh.
    cache="$ROOT/build/$preset/CMakeCache.txt"
    toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$cache" 2>/dev/null || true)
    if [[ -n $toolchain && $preset == release-windows* && $toolchain != */clang-mingw-w64-* ]]; then
        rm -rf "$ROOT/build/$preset"
    fi
    time cmake --workflow --preset "$preset"
    find "$work" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' -o -name '*.deb' \) \
        -exec mv -t "$OUT" {} +
done
echo "== packages in $OUT"
ls -l "$OUT"
