#!/usr/bin/python3
"""A slow but live TLS server is treated as a plain one, through quor-send in
one build, natively or under Wine: a greeting dripped inside TLS a byte every
0.05 s is read (the silence runs from the last byte, not the last record),
and a handshake dripped a byte every 1.5 s for ever (well inside the 2 s
silence limit, though the run builds beside it) ends at the handshake's
5-minute limit (-k handshake; it waits that long in real time)."""

import json
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import tlsfixture  # noqa: E402
from tlsfixture import HOST  # noqa: E402
from tls_servers import DripTlsServer  # noqa: E402

CONFIG = None
RUN = None
CERTS = None

WINE_ENTRY = re.compile(r':eventlog:ReportEventW L"(.*?)"(\.\.\.)?$')


class DripTest(unittest.TestCase):
    def send(self, server):
        """One call to `server`: (result code, entry texts, seconds taken)."""
        argv = ["--server", f"smtps://{HOST}:{server.port}", "--from", "ann@a.test",
                "--to", "bo@b.test", "--subject", "slow", "--message", "Sent slowly."]
        if CONFIG.wide:
            argv.append("--wide")
        argv += ["--library", RUN.path(CONFIG.library)]
        events = os.path.join(CONFIG.certs, f"drip-events-{os.getpid()}.jsonl")
        netrc = os.path.join(CONFIG.certs, "empty-netrc")
        with open(netrc, "w"):
            pass
        os.chmod(netrc, 0o600)
        env = dict(CERTS.client_env(), NETRC=netrc)
        if RUN.windows:
            env["WINEDEBUG"] = "-all,+eventlog"
        else:
            env["QUOR_SMTP_EVENT_LOG"] = events
        if os.path.exists(events):
            os.remove(events)
        start = time.monotonic()
        done = RUN.run(CONFIG.quor_send, argv, env=env, timeout=500)
        took = time.monotonic() - start
        if RUN.windows:
            entries = [m.group(1).replace("\\r", "\r").replace("\\n", "\n")
                       for m in map(WINE_ENTRY.search, done.stderr.splitlines()) if m]
        elif os.path.exists(events):
            with open(events, encoding="utf-8") as f:
                entries = [json.loads(line)["text"] for line in f]
            os.remove(events)
        else:
            entries = []
        self.assertRegex(done.stdout, r"^-?\d+:", done.stdout + done.stderr)
        return int(done.stdout.split(":")[0]), entries, took

    def test_a_greeting_dripped_inside_tls_is_read(self):
        # 200 bytes of text in one record of about 230: 11 s to arrive, never
        # 2 s without a byte.
        with DripTlsServer(CERTS, greeting_every=0.05) as server:
            code, entries, took = self.send(server)
        self.assertEqual((code, entries), (0, []))
        self.assertGreater(took, 10)
        self.assertEqual([line.split()[0] for line in server.lines][-1:], ["QUIT"])
        self.assertIn("DATA", [line.split()[0] for line in server.lines])

    def test_a_handshake_dripped_for_ever_ends_at_five_minutes(self):
        with DripTlsServer(CERTS, handshake_every=1.5) as server:
            code, entries, took = self.send(server)
            self.assertFalse(server.handshake_done)
        self.assertEqual(code, -9)
        self.assertTrue(any("Timeout error (TLS handshake not complete after 300 seconds) with "
                            f"host ('{HOST}')" in e for e in entries), entries)
        self.assertGreaterEqual(took, 300)
        self.assertLess(took, 330)
        self.assertEqual(server.lines, [])


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--wide", action="store_true")


if __name__ == "__main__":
    CONFIG, RUN, CERTS, argv = tlsfixture.main(harness, configure)
    sys.exit(harness.run_tests(argv))
