#!/usr/bin/python3
"""Whole mails through TLS with quor-send, in one build, natively or under
Wine: STARTTLS and implicit TLS with AUTH PLAIN and LOGIN against aiosmtpd,
and each way a secure session must fail: a certificate that is untrusted, for
another host or expired; no STARTTLS offered; plain text injected after the
STARTTLS reply or instead of TLS; a refused login; a netrc others may read.
A host name beyond ASCII is reached, and its certificate checked, by its
A-labels (natively, as root: a private /etc/hosts names it).
A plain server text never logs in. No entry, and nothing quor-send prints,
holds the password in any form. Each failure's status line (QuorLastStatus,
as quor-send prints it) and exit status say whether to try again."""

import getpass
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import tlsfixture  # noqa: E402
from tlsfixture import HOST  # noqa: E402
from tls_servers import LOGIN, PASSWORD, AioServer, ScriptedTlsServer, secrets  # noqa: E402

CONFIG = None
RUN = None
CERTS = None

RUN_WITH_HOSTS = os.path.join(HERE, "..", "e2e", "run_with_hosts.sh")
WINE_ENTRY = re.compile(r':eventlog:ReportEventW L"(.*?)"(\.\.\.)?$')


def wine_text(shown):
    return shown.replace("\\r", "\r").replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\")


class OneShotListener:
    """A loopback listener that sends `greeting` to each connection and
    closes it `close_after` seconds later, reading nothing. Gives its port."""

    def __init__(self, greeting, close_after):
        self.greeting, self.close_after = greeting, close_after
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.sendall(self.greeting)
                time.sleep(self.close_after)

    def __enter__(self):
        self.thread.start()
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


class TlsMail(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quor-tls-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.events = os.path.join(self.dir, "events.jsonl")
        if RUN.windows:
            prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
            self.netrc = os.path.join(prefix, "drive_c", "users", getpass.getuser(), "_netrc")
        else:
            self.netrc = os.path.join(self.dir, "netrc")
        self.write_netrc(f"machine other.example login zed password zzz\n"
                         f"machine {HOST} login {LOGIN} password {PASSWORD}\n")

    def write_netrc(self, text, mode=0o600):
        with open(self.netrc, "w") as f:
            f.write(text)
        os.chmod(self.netrc, mode)
        if RUN.windows:
            self.addCleanup(lambda: os.path.exists(self.netrc) and os.remove(self.netrc))

    def send(self, server, to="bo@b.test", extra=(), wrap=()):
        """One call; returns (result code, entry texts). Checks that no text
        the call left anywhere holds the password. `wrap`: a program and its
        arguments that run quor-send."""
        argv = ["--server", server, "--from", "ann@a.test", "--to", to,
                "--subject", "over TLS", "--message", "Sent through TLS.", *extra]
        if CONFIG.wide:
            argv.append("--wide")
        argv += ["--library", RUN.path(CONFIG.library)]
        env = dict(CERTS.client_env())
        if RUN.windows:
            env["WINEDEBUG"] = "-all,+eventlog"
        else:
            env["QUOR_SMTP_EVENT_LOG"] = self.events
            env["NETRC"] = self.netrc
        if os.path.exists(self.events):
            os.remove(self.events)
        if wrap:
            done = RUN.run(wrap[0], [*wrap[1:], CONFIG.quor_send, *argv], env=env)
        else:
            done = RUN.run(CONFIG.quor_send, argv, env=env)
        self.done = done
        code = int(done.stdout.split(":")[0]) if done.stdout[:1] in "-0" and done.stdout else None
        if RUN.windows:
            entries = [wine_text(m.group(1)) for m in map(WINE_ENTRY.search,
                                                          done.stderr.splitlines()) if m]
        elif os.path.exists(self.events):
            with open(self.events, encoding="utf-8") as f:
                entries = [json.loads(line)["text"] for line in f]
        else:
            entries = []
        for secret in secrets():
            for where, text in [("stdout", done.stdout), ("stderr", done.stderr)] + [
                    ("entry", e) for e in entries]:
                self.assertNotIn(secret, text, f"{where} holds a secret")
        self.assertIsNotNone(code, done.stdout + done.stderr)
        return code, entries

    def assert_status(self, status, exit_status, hint=None):
        """quor-send's standard error ends with the status line that begins
        `status` (and the hint that begins `hint`); it exited `exit_status`."""
        lines = [line for line in self.done.stderr.splitlines() if line.startswith("quor-send: ")]
        expected = ["quor-send: not sent: " + status] + (["quor-send: hint: " + hint] if hint else [])
        self.assertEqual([line[:len(e)] for line, e in zip(lines, expected)], expected,
                         self.done.stderr)
        self.assertEqual(len(lines), len(expected), self.done.stderr)
        self.assertEqual(self.done.returncode, exit_status, self.done.stderr)

    def assert_send_fails(self, server, *parts, shown=None, status=None, exit_status=None,
                          hint=None):
        """One call to `server` fails with -9: every part stands in some entry,
        in this order, and the export's entry, last, quotes `shown` (the
        server text as the entries show it, by default `server` itself);
        then the status as assert_status has it."""
        code, entries = self.send(server)
        self.assertEqual(code, -9)
        if status is not None:
            self.assert_status(status, exit_status, hint)
        at = 0
        for part in parts:
            found = [i for i in range(at, len(entries)) if part in entries[i]]
            self.assertTrue(found, f"{part!r} not in {entries[at:]}")
            at = found[0] + 1
        self.assertEqual(entries[-1], f"Failed to connect to SMTP Server ('{shown or server}').")

    def test_starttls_and_implicit_tls_log_in_and_deliver(self):
        cases = [("starttls", "smtp+starttls", ("LOGIN", "PLAIN"), [False, True], "PLAIN"),
                 ("starttls", "smtp+starttls", ("LOGIN",), [False, True], "LOGIN"),
                 ("implicit", "smtps", ("LOGIN", "PLAIN"), [True], "PLAIN")]
        for mode, scheme, mechanisms, ehlo, used in cases:
            with self.subTest(mode=mode, mechanisms=mechanisms):
                with AioServer(os.path.join(self.dir, "Maildir-" + mode + used), CERTS, mode,
                               mechanisms=mechanisms) as server:
                    code, entries = self.send(f"{scheme}://{HOST}:{server.port}")
                    self.assertEqual((code, entries), (0, []))
                    self.assertNotIn("quor-send:", self.done.stderr)  # no status line
                    self.assertEqual(len(server.deliveries()), 1)
                    # Only the EHLO inside TLS counts; the login happens inside it.
                    self.assertEqual(server.handler.ehlo, ehlo)
                    self.assertEqual(server.handler.auth, [(used, LOGIN, True)])

    def test_a_host_beyond_ascii_is_reached_and_verified_by_its_a_labels(self):
        # The certificate names xn--bcher-kva.example only, and the private
        # /etc/hosts only that name (127.0.0.1 and ::1, where nothing listens).
        if RUN.windows or os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs a private /etc/hosts: natively, as root, with unshare")
        with AioServer(os.path.join(self.dir, "Maildir-idn"), CERTS, "implicit",
                       cert="idn") as server:
            code, entries = self.send(f"smtps://bücher.example:{server.port}",
                                      wrap=[RUN_WITH_HOSTS, "xn--bcher-kva.example"])
            self.assertEqual(code, 0, entries)
            self.assertEqual(len(server.deliveries()), 1)
        self.assertFalse([e for e in entries if "StartTls" in e or "get host" in e], entries)

    def test_pipelining_offered_sends_the_envelope_in_one_go(self):
        """MAIL, every RCPT and DATA reach the server together; a refused
        recipient fails the call with today's entries and delivers nothing;
        without the offer each command waits for its reply."""
        to, cc = "bo@b.test;cy@b.test", "di@b.test"
        rcpts = ["bo@b.test", "cy@b.test", "di@b.test"]
        cases = [("starttls", "smtp+starttls", True, (), 0),
                 ("implicit", "smtps", True, (), 0),
                 ("starttls", "smtp+starttls", False, (), 0),
                 ("implicit", "smtps", True, ("cy@b.test",), -10),
                 ("starttls", "smtp+starttls", True, tuple(rcpts), -10)]
        for mode, scheme, offered, refuse, result in cases:
            with self.subTest(mode=mode, offered=offered, refuse=refuse):
                maildir = os.path.join(self.dir, f"M-{mode}-{offered}-{len(refuse)}")
                with AioServer(maildir, CERTS, mode, pipelining=offered,
                               refuse=refuse) as server:
                    code, entries = self.send(f"{scheme}://{HOST}:{server.port}", to=to,
                                              extra=["--cc", cc])
                    self.assertEqual(code, result, entries)
                    [waiting] = server.handler.after_mail
                    expected = b"".join(b"RCPT TO:<%s>\r\n" % r.encode() for r in rcpts)
                    if offered:
                        self.assertEqual(waiting, expected + b"DATA\r\n")
                    else:
                        self.assertEqual(waiting, b"")
                    if result == 0:
                        self.assertEqual(entries, [])
                        [mail] = server.deliveries()
                        continue
                    self.assertEqual(server.deliveries(), [])
                    first = refuse[0]
                    self.assertEqual(entries[1:3], [
                        "CSMTPConnection::SendRCPTCommand: Unexpected response was received for "
                        f"('RCPT TO:<{first}>\r\n') command.",
                        "CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
                        f"('{first}')."])
                    self.assertTrue(entries[0].startswith(
                        "CSMTPConnection::ReadResponse: Expected response (250) does not match "
                        "received response (550)."), entries[0])
                    self.assertEqual(len(entries), 4, entries)  # and the export's

    def test_bad_certificates_end_the_call_before_any_command(self):
        reasons = {"untrusted": "the certificate is not trusted",
                   "wrong_host": "the certificate does not name the host",
                   "expired": "the certificate has expired"}
        for kind, reason in reasons.items():
            for mode, scheme in (("starttls", "smtp+starttls"), ("implicit", "smtps")):
                with self.subTest(kind=kind, mode=mode):
                    with AioServer(os.path.join(self.dir, "M-" + kind + mode), CERTS, mode,
                                   cert=kind) as server:
                        # A user part is never quoted.
                        self.assert_send_fails(f"{scheme}://{LOGIN}@{HOST}:{server.port}",
                                               f"CSMTPSocket::StartTls: TLS with host ('{HOST}') "
                                               f"failed: {reason}", "Failed to start TLS with SMTP",
                                               shown=f"{scheme}://{HOST}:{server.port}",
                                               status=f"554 5.7.0 TLS with {HOST} failed: {reason}",
                                               exit_status=69,
                                               hint="the certificate's root is not in" if
                                               kind == "untrusted" else None)
                        self.assertEqual(server.handler.auth, [])
                        self.assertEqual(server.deliveries(), [])

    def test_a_server_without_starttls_is_never_used_in_plain_text(self):
        with AioServer(os.path.join(self.dir, "Maildir"), CERTS, "plain") as server:
            self.assert_send_fails(f"smtp+starttls://{HOST}:{server.port}",
                                   "does not offer STARTTLS",
                                   status="554 5.7.10 The server does not offer STARTTLS",
                                   exit_status=69)
            self.assertEqual(server.handler.auth, [])
            self.assertEqual(server.deliveries(), [])

    def test_plain_text_after_the_starttls_reply_is_never_read_as_a_reply(self):
        # Injected in the same packet as the reply: dropped, and the session
        # inside TLS goes on with its own replies.
        injected = b"220 Ready to start TLS\r\n250-injected\r\n250 AUTH PLAIN\r\n"
        with ScriptedTlsServer(CERTS, injected) as server:
            code, entries = self.send(f"smtp+starttls://{HOST}:{server.port}")
        self.assertEqual((code, entries), (0, []))
        verbs = [line.split()[0] + " " + line.split()[1] if line.startswith("TLS") else
                 line.split()[0] for line in server.lines]
        self.assertEqual(verbs[:5], ["EHLO", "STARTTLS", "TLS EHLO", "TLS AUTH", "TLS GARBAGE"])

    def test_plain_text_instead_of_tls_fails_the_handshake(self):
        # OpenSSL refuses the plain text at once; Schannel waits for the rest
        # of what it takes for a record, which the server never sends: within
        # the handshake's 5 minutes of silence, the server's close after 10 s
        # ends it the same way. The status: a refused handshake will not pass.
        first = "failed: the handshake failed"
        status = f"554 5.7.0 TLS with {HOST} failed: the handshake failed"
        with ScriptedTlsServer(CERTS, b"220 Ready to start TLS\r\n", speak_tls=False) as server:
            self.assert_send_fails(f"smtp+starttls://{HOST}:{server.port}", first,
                                   "Failed to start TLS", status=status, exit_status=69)

    def test_the_wrong_kind_of_port_fails_with_a_hint(self):
        # Plain text to a port that waits for TLS: no greeting comes, and the
        # server gives up on the handshake (here after 1 s); TLS to a port
        # that speaks plain text first: the handshake fails (Schannel once
        # the server closes).
        with OneShotListener(b"", close_after=1.0) as port:
            code, _ = self.send(f"smtp://{HOST}:{port}")
            self.assertEqual(code, -9)
            self.assert_status("421 4.4.2 The server closed the connection before its greeting",
                               75, hint="a server that sends no greeting may be waiting for TLS")
        with OneShotListener(b"220 plain text first\r\n", close_after=3.0) as port:
            code, _ = self.send(f"smtps://{HOST}:{port}")
            self.assertEqual(code, -9)
            self.assert_status(f"554 5.7.0 TLS with {HOST} failed: the handshake failed", 69,
                               hint="a server that speaks plain text first")

    def test_a_refused_login_ends_the_call(self):
        # For good (535) or for now (454).
        cases = [(True, "535", "535 5.7.8 Authentication credentials invalid", 77),
                 ("454 4.7.0 Temporary authentication failure", "454",
                  "454 4.7.0 Temporary authentication failure", 75)]
        for refuse, code, status, exit_status in cases:
            with self.subTest(code=code), AioServer(os.path.join(self.dir, "Maildir" + code),
                                                    CERTS, "starttls",
                                                    refuse_login=refuse) as server:
                self.assert_send_fails(f"smtp+starttls://{HOST}:{server.port}",
                                       f"received response ({code})",
                                       f"Login as ('{LOGIN}') was refused", status=status,
                                       exit_status=exit_status,
                                       hint="the server refused the netrc file's login"
                                       if code == "535" else None)
                self.assertEqual(server.handler.auth, [("PLAIN", LOGIN, True)])
                self.assertEqual(server.deliveries(), [])

    def test_a_plain_server_text_never_logs_in(self):
        # The server offers AUTH over plain text and the netrc has the login.
        with AioServer(os.path.join(self.dir, "Maildir"), CERTS, "plain") as server:
            for text in (f"{HOST}:{server.port}", f"smtp://{HOST}:{server.port}"):
                with self.subTest(text):
                    self.assertEqual(self.send(text), (0, []))
            self.assertEqual(len(server.deliveries()), 2)
            self.assertEqual(server.handler.auth, [])
            self.assertEqual(server.handler.ehlo, [])  # HELO, as always

    def test_a_netrc_secret_with_a_nul_byte_is_refused(self):
        # AUTH PLAIN separates its fields with NUL bytes: such a login or
        # password never goes out, and no connection is made.
        for netrc in (f"machine {HOST} login {LOGIN} password pw\0{PASSWORD}\n",
                      f"machine {HOST} login a\0{LOGIN} password {PASSWORD}\n"):
            with self.subTest(netrc=netrc), AioServer(os.path.join(self.dir, "Maildir"), CERTS,
                                                      "starttls") as server:
                self.write_netrc(netrc)
                self.assert_send_fails(f"smtp+starttls://{HOST}:{server.port}",
                                       "holds a NUL byte; it is not used.",
                                       status="554 5.3.5 The netrc file cannot be used",
                                       exit_status=69)
                self.assertEqual(server.handler.auth, [])
                self.assertEqual(server.handler.ehlo, [])

    def test_a_netrc_others_may_read_is_refused(self):
        if RUN.windows:
            self.skipTest("Windows keeps the profile private by its ACL")
        self.write_netrc(f"machine {HOST} login {LOGIN} password {PASSWORD}\n", mode=0o644)
        with AioServer(os.path.join(self.dir, "Maildir"), CERTS, "starttls") as server:
            self.assert_send_fails(f"smtp+starttls://{HOST}:{server.port}",
                                   "is readable by group or others",
                                   status="554 5.3.5 The netrc file cannot be used",
                                   exit_status=69)
            self.assertEqual(server.handler.ehlo, [])


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--wide", action="store_true")


if __name__ == "__main__":
    CONFIG, RUN, CERTS, argv = tlsfixture.main(harness, configure)
    sys.exit(harness.run_tests(argv))
