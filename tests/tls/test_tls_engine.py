#!/usr/bin/python3
"""The TLS engine of a build (OpenSSL natively, Schannel under Wine) against
TLS servers with each kind of certificate, through tls_probe: the good path,
and the reason each bad server is refused for."""

import os
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import tlsfixture  # noqa: E402
from tlsfixture import HOST, LineServer  # noqa: E402
from sink import free_port  # noqa: E402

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


def serving_in_turn(contexts, reused):
    """Serves the k-th connection with contexts[k] (the last one for every
    later connection) and appends to `reused` whether its session was
    resumed."""
    count = [0]

    def serve(conn):
        context = contexts[min(count[0], len(contexts) - 1)]
        count[0] += 1
        with context.wrap_socket(conn, server_side=True) as tls:
            reused.append(tls.session_reused)
            line = tls.recv(100)
            tls.sendall(b"pong " + line)
    return serve


class ProbeCase(unittest.TestCase):
    def probe(self, serve, *more):
        """Sessions through tls_probe (`more`: its COUNT and CA_FILE): its exit
        code and what it printed."""
        with LineServer(serve) as server:
            done = RUN.run(CONFIG.probe, [HOST, str(server.port), *more], env=CERTS_ENV,
                           timeout=60)
        return done.returncode, done.stdout.strip()


class TlsEngineTest(ProbeCase):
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


class SessionCacheTest(ProbeCase):
    """One process, several sessions with the same server."""

    def test_the_next_sessions_with_the_same_server_resume(self):
        # TLS 1.3 with its tickets, TLS 1.2 with its ticket.
        for newest in (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2):
            with self.subTest(newest.name):
                reused = []
                good = CERTS.server_context("good")
                good.maximum_version = newest
                code, out = self.probe(serving_in_turn([good], reused), "3")
                self.assertEqual((code, out.splitlines()), (0, ["ok pong ping"] * 3))
                if RUN.windows:
                    # Schannel resumes through the process's credentials, when
                    # the system's implementation caches sessions at all.
                    print("Schannel resumed:", reused, file=sys.stderr)
                    self.assertEqual(reused[0], False, reused)
                else:
                    self.assertEqual(reused, [False, True, True])

    def test_a_tls_1_2_session_id_resumes(self):
        # Python's server does not resume by session id; openssl s_server
        # does, and sends its certificate only in a full handshake.
        if RUN.windows:
            self.skipTest("Wine's Schannel does not resume")
        port = free_port()
        server = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", CERTS.cert("good"),
             "-key", CERTS.key("good"), "-tls1_2", "-no_ticket", "-rev", "-msg"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            for line in server.stdout:   # listening once it says so
                if "ACCEPT" in line:
                    break
            done = RUN.run(CONFIG.probe, [HOST, str(port), "3"], env=CERTS_ENV, timeout=60)
        finally:
            server.kill()
            out = server.communicate()[0]
        self.assertEqual(done.stdout.splitlines(), ["ok gnip"] * 3, done.stdout)
        # Three handshakes, one of them full.
        self.assertEqual(out.count("], ServerHello\n"), 3, out)
        self.assertEqual(out.count("], Certificate\n"), 1, out)

    def test_threads_share_the_context_and_the_kept_sessions(self):
        # 8 threads, 5 sessions each, at once: one context built, sessions
        # kept and taken by every thread (ThreadSanitizer watches the tsan build).
        reused = []
        with LineServer(serving_in_turn([CERTS.server_context("good")], reused)) as server:
            done = RUN.run(CONFIG.probe, ["-t8", HOST, str(server.port), "5"], env=CERTS_ENV,
                           timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(done.stdout.splitlines(), ["ok pong ping"] * 40)
        self.assertEqual(len(reused), 40)
        if not RUN.windows:
            self.assertIn(True, reused)

    def test_a_server_with_a_wrong_name_fails_with_a_session_kept_for_it(self):
        # The second server has the first one's address but not its tickets:
        # the session offered is refused, and the full handshake meets the
        # certificate for another host. The failure drops the kept session.
        reused = []
        good = CERTS.server_context("good")
        contexts = [good, CERTS.server_context("wrong_host"), good]
        code, out = self.probe(serving_in_turn(contexts, reused), "3")
        lines = out.splitlines()
        self.assertEqual(code, 1, out)
        self.assertEqual(lines[0], "ok pong ping")
        self.assertEqual(lines[1].split()[:2], ["fail", str(WRONG_HOST)], out)
        self.assertEqual(lines[2], "ok pong ping")
        # (Schannel checks the certificate after the server's side of the
        # handshake is done, so there the server counts three sessions.)
        self.assertNotIn(True, reused)

    def test_a_changed_trust_store_applies_to_the_next_session(self):
        if RUN.windows:
            self.skipTest("Schannel trusts the system's store, not SSL_CERT_FILE")
        # The same server would resume the session; with SSL_CERT_FILE naming
        # another CA, the context is built again and the server not trusted.
        reused = []
        other_ca = os.path.join(CERTS.folder, "other_ca.pem")
        code, out = self.probe(serving_in_turn([CERTS.server_context("good")], reused), "3",
                               other_ca)
        lines = out.splitlines()
        self.assertEqual(code, 1, out)
        self.assertEqual(lines[0], "ok pong ping")
        for line in lines[1:]:
            self.assertEqual(line.split()[:2], ["fail", str(UNTRUSTED)], out)
        self.assertEqual(reused, [False])


def configure(parser):
    parser.add_argument("--probe", required=True)


if __name__ == "__main__":
    CONFIG, RUN, CERTS, argv = tlsfixture.main(harness, configure)
    CERTS_ENV = CERTS.client_env()
    sys.exit(harness.run_tests(argv))
