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
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/ensure-packages.sh

export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}"
OUT="${QUOR_PACKAGE_DIR:-$ROOT/build/packages}"

ensure_packages "${QUOR_PACKAGES[@]}"

rm -rf "$OUT"
mkdir -p "$OUT"
TIMEFORMAT="time: %R s real, %U s user, %S s system"
for preset in release-linux release-windows release-windows-x86; do
    echo "== package: $preset"
    # CPack works in a folder of its own (the package preset's); only the
    # packages move on.
    work="$ROOT/build/$preset/cpack"
    rm -rf "$work"
    time cmake --workflow --preset "$preset"
    find "$work" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' -o -name '*.deb' \) \
        -exec mv -t "$OUT" {} +
done
echo "== packages in $OUT"
ls -l "$OUT"
