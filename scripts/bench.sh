#!/usr/bin/env bash
# Builds the optimised benchmark tree (build/bench) and prints every figure
# next to libcurl's, measured in the same run: the rows of
# bench/round2_bench.py, each median [min..max] over interleaved rounds with
# its target printed as met or MISSED (the cold first call in fresh
# processes, the small mail, a server-limited and a saturated sink, delayed
# replies with and without PIPELINING, 500 recipients, attachments of 1, 10
# and 100 MiB next to libcurl's own MIME, TLS); then the CPU spent waiting
# and smtplib's small mail (bench/run_bench.py), and the Google Benchmark
# figures of the message model (Base64 next to EVP_EncodeBlock, body
# preparation, address parsing). Installs the Debian packages it misses
# first. Takes 3 to 5 minutes.
#
#   scripts/bench.sh               everything
#   scripts/bench.sh --quick       fewer rounds and processes, 1 and 10 MiB only
#   JOBS=4 scripts/bench.sh        fewer parallel compile jobs
#
# The figures are also written to build/bench/run/round2.json and
# build/bench/run/results.json (with a Markdown table, results.md).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/ensure-packages.sh
ensure_packages "${QUOR_PACKAGES[@]}"

quick=()
round2=()
if [[ "${1:-}" == "--quick" ]]; then
    quick=(--quick)
    round2=(--cold-processes 60 --attach-sizes 1,10)
fi

JOBS="${JOBS:-4}"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$JOBS"

bin=build/bench/bench
echo "== $(nproc) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
# /usr/bin/python3: Debian's Python, which has python3-aiosmtpd. Set
# QUOR_BASELINE_LIBRARY to an older libquor_smtp.so to compare peak memory.
/usr/bin/python3 bench/round2_bench.py --driver "$bin/quor_send_bench" --sink "$bin/quor_smtp_sink" \
    --work-dir build/bench/run "${round2[@]}" \
    ${QUOR_BASELINE_LIBRARY:+--baseline-library "$QUOR_BASELINE_LIBRARY"}

echo
echo "== waiting, smtplib, Base64"
python3 bench/run_bench.py --sink "$bin/quor_smtp_sink" --driver "$bin/quor_send_bench" \
    --micro "$bin/quor_message_bench" --work-dir build/bench/run --only small,waiting,base64 \
    "${quick[@]}"

echo
echo "== message model micro-benchmarks"
"$bin/quor_message_bench" --benchmark_filter='Body|ParseMultipleAddresses'
