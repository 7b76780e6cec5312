#!/usr/bin/python3
"""The TLS engine of a build (OpenSSL natively, Schannel under Wine) against
TLS servers with each kind of certificate, through tls_probe: the good path,
and the reason each bad server is refused for."""

import os
import ssl
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tlsfixture  # noqa: E402
from tlsfixture import HOST, LineServer  # noqa: E402

CONFIG = None
RUN = None
CERTS = None

# TlsFailure in the system-call table.
UNTRUSTED, WRONG_HOST, EXPIRED, OLD_PROTOCOL, HANDSHAKE = 1, 2, 3, 4, 5


def echo_with(context):
    def serve(conn):
        with context.wrap_socket(conn, server_side=True) as tls:
            line = tls.recv(100)
            tls.sendall(b"pong " + line)
    return serve


def plain_reply(conn):
    # A server that answers a handshake with plain text.
    conn.recv(1000)
    conn.sendall(b"220 ready\r\n")


class TlsEngineTest(unittest.TestCase):
    def probe(self, serve):
        with LineServer(serve) as server:
            done = RUN.run(CONFIG.probe, [HOST, str(server.port)], env=CERTS_ENV, timeout=60)
        return done.returncode, done.stdout.strip()

    def test_good_certificate_gives_a_working_session(self):
        self.assertEqual(self.probe(echo_with(CERTS.server_context("good"))),
                         (0, "ok pong ping"))

    def test_each_bad_certificate_is_refused_for_its_reason(self):
        for kind, reason in (("untrusted", UNTRUSTED), ("wrong_host", WRONG_HOST),
                             ("expired", EXPIRED)):
            with self.subTest(kind):
                code, out = self.probe(echo_with(CERTS.server_context(kind)))
                self.assertEqual(code, 1, out)
                fields = out.split()
                self.assertEqual(fields[:2], ["fail", str(reason)], out)
                self.assertNotEqual(int(fields[2]), 0, out)

    def test_a_protocol_below_tls_1_2_is_refused(self):
        code, out = self.probe(echo_with(CERTS.server_context("good", old_protocol=True)))
        self.assertEqual(code, 1, out)
        self.assertIn(out.split()[1], (str(OLD_PROTOCOL), str(HANDSHAKE)), out)
        if not RUN.windows:
            self.assertEqual(out.split()[1], str(OLD_PROTOCOL), out)

    def test_plain_text_instead_of_a_handshake_fails(self):
        code, out = self.probe(plain_reply)
        self.assertEqual(code, 1, out)
        self.assertEqual(out.split()[:2], ["fail", str(HANDSHAKE)], out)


def configure(parser):
    parser.add_argument("--probe", required=True)


if __name__ == "__main__":
    CONFIG, RUN, CERTS, argv = tlsfixture.main(harness, configure)
    CERTS_ENV = CERTS.client_env()
    sys.exit(harness.run_tests(argv))
