#!/usr/bin/env python3
"""One small mail over TLS with login, QuorSendMail next to libcurl, on the
same server: aiosmtpd with a certificate from a private CA, in this process,
for STARTTLS (port 587 style) and for implicit TLS (smtps). Both senders read
the CA from SSL_CERT_FILE and the login from $NETRC; rounds alternate.

    tls_bench.py --driver build/bench/bench/quor_send_bench --work-dir DIR
                 [--rounds 5] [--count 20]

Prints the median wall time per mail of each sender and the ratio to curl."""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tls"))
from tlsfixture import HOST, Certificates  # noqa: E402
from tls_servers import LOGIN, PASSWORD, AioServer  # noqa: E402

SENDERS = ["quor-a", "quor-u", "curl"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=20)
    args = parser.parse_args()
    os.makedirs(args.work_dir, exist_ok=True)
    certs = Certificates(os.path.join(args.work_dir, "certs"))
    netrc = os.path.join(args.work_dir, "netrc")
    with open(netrc, "w") as f:
        f.write(f"machine {HOST} login {LOGIN} password {PASSWORD}\n")
    os.chmod(netrc, 0o600)
    message = os.path.join(args.work_dir, "message.eml")
    with open(message, "wb") as f:
        f.write(b"From: Bench Sender <sender@example.test>\r\nTo: rcpt@example.test\r\n"
                b"Subject: Benchmark\r\n\r\n" + b"a" * 48 + b"\r\n" + b"b" * 48 + b"\r\n"
                b"c" * 48 + b"\r\n" + b"d" * 50 + b"\r\n")
    env = dict(os.environ, SSL_CERT_FILE=certs.ca, NETRC=netrc)
    for mode, scheme in (("starttls", "smtp+starttls"), ("implicit", "smtps")):
        with AioServer(os.path.join(args.work_dir, "Maildir-" + mode), certs, mode) as server:
            url = f"{scheme}://{HOST}:{server.port}"
            walls = {s: [] for s in SENDERS}
            for _ in range(args.rounds):
                for sender in SENDERS:
                    done = subprocess.run(
                        [args.driver, "mail", "--sender", sender, "--server", url,
                         "--count", str(args.count), "--warmup", "2", "--prebuilt", message],
                        capture_output=True, text=True, env=env, check=True)
                    out = json.loads(done.stdout.strip().splitlines()[-1])
                    if out["failures"]:
                        sys.exit(f"{sender}: {out['failures']} mails failed: {done.stderr}")
                    walls[sender] += out["wall_ns"]
            curl = statistics.median(walls["curl"]) / 1e6
            print(f"{url.split(':')[0]} with AUTH, median wall per mail "
                  f"({len(walls['curl'])} mails per sender):")
            for sender in SENDERS:
                ms = statistics.median(walls[sender]) / 1e6
                print(f"  {sender:7} {ms:8.3f} ms  {ms / curl:5.2f}x curl")
            print(f"  mails accepted by the server: {len(server.deliveries())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
