#!/usr/bin/env python3
"""Sends the benchmark message through Python's smtplib, one connection per
mail, and prints what it measured as one JSON line, like quor_send_bench:

    smtplib_bench.py --server HOST:PORT --prebuilt FILE [--count N] [--warmup N]

The prebuilt file is the message as QuorSendMail put it on the wire, without
dot-stuffing (smtplib adds it)."""
import argparse
import json
import smtplib
import sys
import time

FROM = "sender@example.test"
TO = ["rcpt@example.test"]


def peak_rss_kib():
    """VmHWM, which starts afresh at exec (ru_maxrss keeps the parent's peak)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def send(host, port, message):
    try:
        with smtplib.SMTP(host, port, timeout=2) as client:
            client.sendmail(FROM, TO, message)
        return True
    except (OSError, smtplib.SMTPException):
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--prebuilt", required=True)
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--warmup", type=int, default=0)
    args = parser.parse_args()
    host, port = args.server.rsplit(":", 1)
    with open(args.prebuilt, "rb") as file:
        message = file.read()

    failures = sum(0 if send(host, int(port), message) else 1 for _ in range(args.warmup))
    rss_before = peak_rss_kib()
    wall, cpu = [], []
    for _ in range(args.count):
        wall0, cpu0 = time.perf_counter_ns(), time.process_time_ns()
        failures += 0 if send(host, int(port), message) else 1
        cpu.append(time.process_time_ns() - cpu0)
        wall.append(time.perf_counter_ns() - wall0)
    print(json.dumps({"sender": "smtplib", "failures": failures, "rss_before_kib": rss_before,
                      "max_rss_kib": peak_rss_kib(), "wall_ns": wall, "cpu_ns": cpu}))
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
