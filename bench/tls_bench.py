#!/usr/bin/env python3
"""One small mail over TLS with login, QuorSendMail next to libcurl (a new
easy handle per mail), on the same server: aiosmtpd with a certificate from a
private CA, in this process, for STARTTLS (port 587 style) and for implicit
TLS (smtps). Both senders read the login from $NETRC; rounds alternate.

    tls_bench.py --driver build/bench/bench/quor_send_bench --work-dir DIR
                 [--rounds 5] [--count 20] [--trust ca|default|both]

--trust ca: the private CA alone, through SSL_CERT_FILE (a store of one
certificate). --trust default: the system's default store (Debian's
/etc/ssl/certs, about 140 roots, and its bundle), with the private CA added
to it in a private mount namespace (unshare, as root), SSL_CERT_FILE and
SSL_CERT_DIR unset. Each process sends --count mails after 2 unmeasured.

Prints per sender the median wall time per mail [min..max of the round
medians], and its ratio to curl's, round by round, median [min..max]."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tls"))
from tlsfixture import HOST, Certificates  # noqa: E402
from tls_servers import LOGIN, PASSWORD, AioServer  # noqa: E402

SENDERS = ["quor-a", "quor-u", "curl"]
SYSTEM_CERTS = "/etc/ssl/certs"


def spread(values):
    return (f"{statistics.median(values):.3f} [{min(values):.3f}..{max(values):.3f}]")


def default_store_with(ca, folder):
    """A copy of the system's certificate folder with `ca` added to its
    bundle and its hashed names, to be mounted over SYSTEM_CERTS."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    shutil.copytree(SYSTEM_CERTS, folder, symlinks=True)
    shutil.copy(ca, os.path.join(folder, "quor-bench-ca.pem"))
    with open(os.path.join(folder, "ca-certificates.crt"), "ab") as bundle, open(ca, "rb") as f:
        bundle.write(f.read())
    subprocess.run(["openssl", "rehash", folder], check=True, capture_output=True)


def run_rounds(args, env, trust):
    for mode, scheme in (("starttls", "smtp+starttls"), ("implicit", "smtps")):
        maildir = os.path.join(args.work_dir, f"Maildir-{mode}-{trust}")
        with AioServer(maildir, CERTS, mode) as server:
            url = f"{scheme}://{HOST}:{server.port}"
            walls = {s: [] for s in SENDERS}      # every mail
            rounds = {s: [] for s in SENDERS}     # the median of each round
            for _ in range(args.rounds):
                for sender in SENDERS:
                    done = subprocess.run(
                        [args.driver, "mail", "--sender", sender, "--server", url,
                         "--count", str(args.count), "--warmup", "2", "--prebuilt", MESSAGE],
                        capture_output=True, text=True, env=env, check=True)
                    out = json.loads(done.stdout.strip().splitlines()[-1])
                    if out["failures"]:
                        sys.exit(f"{sender}: {out['failures']} mails failed: {done.stderr}")
                    walls[sender] += out["wall_ns"]
                    rounds[sender].append(statistics.median(out["wall_ns"]) / 1e6)
            print(f"{scheme}:// with AUTH, trust store: {trust}; wall per mail in ms, "
                  f"{args.rounds} rounds x {args.count} mails per sender:")
            for sender in SENDERS:
                ratios = [q / c for q, c in zip(rounds[sender], rounds["curl"])]
                print(f"  {sender:7} {spread(rounds[sender])} ms   "
                      f"{spread(ratios)}x curl")
            print(f"  mails accepted by the server: {len(server.deliveries())}")
            sys.stdout.flush()


def main():
    global CERTS, MESSAGE
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--trust", choices=("ca", "default", "both"), default="both")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.work_dir = os.path.abspath(args.work_dir)
    args.driver = os.path.abspath(args.driver)
    os.makedirs(args.work_dir, exist_ok=True)
    CERTS = Certificates(os.path.join(args.work_dir, "certs"))
    netrc = os.path.join(args.work_dir, "netrc")
    with open(netrc, "w") as f:
        f.write(f"machine {HOST} login {LOGIN} password {PASSWORD}\n")
    os.chmod(netrc, 0o600)
    MESSAGE = os.path.join(args.work_dir, "message.eml")
    with open(MESSAGE, "wb") as f:
        f.write(b"From: Bench Sender <sender@example.test>\r\nTo: rcpt@example.test\r\n"
                b"Subject: Benchmark\r\n\r\n" + b"a" * 48 + b"\r\n" + b"b" * 48 + b"\r\n"
                b"c" * 48 + b"\r\n" + b"d" * 50 + b"\r\n")
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    env["NETRC"] = netrc
    if args.in_namespace:
        run_rounds(args, env, "default")
        return 0
    if args.trust in ("ca", "both"):
        run_rounds(args, dict(env, SSL_CERT_FILE=CERTS.ca), "one CA")
    if args.trust in ("default", "both"):
        # The system's store stays as it is; only this namespace sees the CA.
        folder = os.path.join(args.work_dir, "system-certs")
        default_store_with(CERTS.ca, folder)
        own = [sys.executable, os.path.abspath(__file__), "--driver", args.driver,
               "--work-dir", args.work_dir, "--rounds", str(args.rounds),
               "--count", str(args.count), "--in-namespace"]
        script = f'mount --bind "{folder}" {SYSTEM_CERTS} && exec "$@"'
        subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                        "sh", *own], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
