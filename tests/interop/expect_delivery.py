#!/usr/bin/python3
"""Runs a host program against a fresh aiosmtpd sink and checks that exactly
one mail arrived, with the expected subject, envelope recipients and
attachments (names and bytes).

usage: expect_delivery.py [--emulator WINE] [--subject S] [--rcpt ADDR]...
                          [--attachment NAME=FILE]... -- PROGRAM ARG...

In the arguments "{server}" becomes the sink's HOST:PORT and "{path:FILE}"
the path of FILE as the program sees it (Z:\\... under Wine).
"""

import argparse
import email
import email.policy
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from sink import Sink  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("--subject")
    parser.add_argument("--rcpt", action="append", default=[])
    parser.add_argument("--attachment", action="append", default=[])
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    host = harness.Host(args.emulator)

    root = tempfile.mkdtemp(prefix="quor-example-")
    try:
        with Sink(os.path.join(root, "Maildir")) as sink:
            argv = [re.sub(r"\{path:([^}]*)\}", lambda m: host.path(m.group(1)),
                           a.replace("{server}", sink.address)) for a in command[1:]]
            done = host.run(command[0], argv, env={"QUOR_SMTP_EVENT_LOG":
                                                   os.path.join(root, "events.jsonl")})
            deliveries = sink.deliveries()
        sys.stdout.write(done.stdout)
        sys.stderr.write(done.stderr)
        problems = []
        if done.returncode != 0:
            problems.append(f"exit status {done.returncode}")
        if len(deliveries) != 1:
            problems.append(f"{len(deliveries)} messages arrived, not 1")
        else:
            envelope, raw = deliveries[0]
            message = email.message_from_bytes(raw, policy=email.policy.default)
            if args.subject is not None and message["Subject"] != args.subject:
                problems.append(f"subject {message['Subject']!r}, not {args.subject!r}")
            if args.rcpt and envelope["rcpt_tos"] != args.rcpt:
                problems.append(f"recipients {envelope['rcpt_tos']}, not {args.rcpt}")
            parts = {p.get_filename(): p.get_payload(decode=True)
                     for p in message.iter_attachments()} if message.is_multipart() else {}
            for spec in args.attachment:
                name, _, path = spec.partition("=")
                with open(path, "rb") as f:
                    expected = f.read()
                if parts.get(name) != expected:
                    problems.append(f"attachment {name} missing or different")
        for problem in problems:
            print("FAILED:", problem, file=sys.stderr)
        if not problems:
            print("1 passed, 0 failed")
        return 1 if problems else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
