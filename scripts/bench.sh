#!/usr/bin/env bash
# Builds the optimised benchmark tree (build/bench) and prints every figure
# with its ratio: QuorSendMail (both builds) next to libcurl and Python's
# smtplib on a loopback sink of our own, in interleaved rounds (per mail,
# throughput at 1, 8 and 32 threads, waiting, peak memory), then the Google
# Benchmark figures of the message model (Base64 next to EVP_EncodeBlock and
# memcpy, body preparation, address parsing), and the rows of
# bench/round2_bench.py (every figure median [min..max] over interleaved
# rounds, each target printed as met or MISSED). Installs the Debian packages it
# misses first. Takes a few minutes.
#
#   scripts/bench.sh               everything
#   scripts/bench.sh --quick       fewer rounds, shorter runs
#   JOBS=4 scripts/bench.sh        fewer parallel compile jobs
#
# The figures are also written to build/bench/run/results.json and, as a
# Markdown table, build/bench/run/results.md.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/ensure-packages.sh
ensure_packages "${QUOR_PACKAGES[@]}"

JOBS="${JOBS:-4}"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$JOBS"

bin=build/bench/bench
echo "== $(nproc) CPUs: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
python3 bench/run_bench.py --sink "$bin/quor_smtp_sink" --driver "$bin/quor_send_bench" \
    --micro "$bin/quor_message_bench" --work-dir build/bench/run "$@"

echo
echo "== round two: server-limited, delayed replies, fresh-process attachments, TLS stores"
# /usr/bin/python3: Debian's Python, which has python3-aiosmtpd. Set
# QUOR_BASELINE_LIBRARY to an older libquor_smtp.so to compare peak memory.
/usr/bin/python3 bench/round2_bench.py --driver "$bin/quor_send_bench" --sink "$bin/quor_smtp_sink" \
    --work-dir build/bench/run ${QUOR_BASELINE_LIBRARY:+--baseline-library "$QUOR_BASELINE_LIBRARY"}

echo
echo "== message model micro-benchmarks"
"$bin/quor_message_bench" --benchmark_filter='Body|ParseMultipleAddresses'
