#!/usr/bin/python3
"""Mail through the relay set-ups people run, a real Postfix (Debian's 3.7)
of the test's own (relay_setups.py): postscreen's greet wait, replies that
come seconds late, a strict HELO check and a size limit on a STARTTLS
listener. quor-send sends through one build, natively or as quor-send.exe
under Wine, against the native Postfix.

Each mail that the set-up lets through must arrive, with no error entry.
A mail larger than the server's limit must not be sent at all: the call
fails before MAIL, and the client sends far fewer bytes than the limit
(a proxy between the two counts them).

PostfixCleanup checks the instance itself: a test killed mid-run leaves no
Postfix process behind.

Postfix's master runs as root only: run as another user, or where Postfix
is not installed, the test exits 77 (skipped)."""

import email
import email.policy
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import postfix_instance  # noqa: E402
import relay_setups  # noqa: E402
from postfix_instance import WAIT_SECONDS, wait_for  # noqa: E402

CONFIG = None
HOST = None
RELAY = None  # the instance, started by the first case that needs it
ROOT = None

SKIPPED = 77
ACCEPTED = "0: the message was accepted by the server\n"
# The event types of the log file's entries.
SEVERITY = {0: "success", 1: "error", 2: "warning", 4: "information"}
ENTRY = re.compile(r"^QUOR_SMTP\[\d+\]: (error|warning|success|information) -?\d+: (.*)$", re.M)


def relay():
    global RELAY, ROOT
    if RELAY is None:
        ROOT = tempfile.mkdtemp(prefix="quor-relay-")
        RELAY = relay_setups.relay(ROOT)
        try:
            RELAY.start()
        except BaseException:
            RELAY.stop()
            raise
    return RELAY


def tearDownModule():
    if RELAY is not None:
        RELAY.stop()
    if ROOT is not None:
        shutil.rmtree(ROOT, ignore_errors=True)


class RelayCase(unittest.TestCase):
    def setUp(self):
        self.postfix = relay()
        self.dir = tempfile.mkdtemp(dir=ROOT)
        self.events = os.path.join(self.dir, "events.jsonl")

    def quor_send(self, server, *args):
        """One call; returns (the finished process, its seconds, its entries
        as (severity, text))."""
        argv = ["-v", "--server", server, "--from", "ann@example.test",
                "--to", "bo@example.test"] + list(args)
        if CONFIG.wide:
            argv.append("--wide")
        argv += ["--library", HOST.path(CONFIG.library)]
        # No login: the netrc file has no entry for the server.
        netrc = os.path.join(self.dir, "netrc")
        with open(netrc, "w"):
            pass
        os.chmod(netrc, 0o600)
        env = {"QUOR_SMTP_EVENT_LOG": self.events, "NETRC": netrc,
               "SSL_CERT_FILE": self.postfix.certificate.cert}
        if not HOST.windows:
            env["TMPDIR"] = self.dir
        if os.path.exists(self.events):
            os.remove(self.events)
        started = time.monotonic()
        done = HOST.run(CONFIG.quor_send, argv, env=env, timeout=900)
        seconds = time.monotonic() - started
        return done, seconds, self.entries(done)

    def entries(self, done):
        """The call's entries as (severity, text): natively from the log
        file, under Wine from quor-send's stderr (-v shows each entry there,
        with its line ends escaped), the only place they can be read."""
        shown = [(m.group(1), m.group(2)) for m in ENTRY.finditer(done.stderr)]
        if HOST.windows:
            return shown
        logged = []
        if os.path.exists(self.events):
            with open(self.events, encoding="utf-8") as f:
                logged = [(SEVERITY[entry["type"]], entry["text"])
                          for entry in map(json.loads, f)]
        self.assertEqual([severity for severity, _ in shown],
                         [severity for severity, _ in logged], done.stderr)
        return logged

    def listener_log(self, name):
        """The instance's log lines of one listener's daemons."""
        tag = f"postfix/{name}/"
        return [line for line in self.postfix.log_text().splitlines() if tag in line]

    def sessions(self, name):
        """The command counts of each session the listener's smtpd ended, as
        it logs them ("ehlo=2 starttls=1 mail=1 ... commands=6")."""
        return re.findall(r"smtpd\[\d+\]: disconnect from \S+ (.*)$",
                          "\n".join(self.listener_log(name)), re.M)

    def deliver(self, name, subject, *args, server=None):
        """Sends one mail through listener `name` (or the `server` text that
        leads there) that must arrive with no error entry; returns (seconds,
        the delivered message)."""
        before = self.postfix.delivered()
        done, seconds, entries = self.quor_send(server or self.postfix[name].address,
                                                "--subject", subject, "--message", "Hallo",
                                                *args)
        self.assertEqual((done.returncode, done.stdout), (0, ACCEPTED),
                         f"{seconds:.2f} s\n{done.stderr}\n" +
                         "\n".join(self.listener_log(name)))
        self.assertEqual([e for e in entries if e[0] == "error"], [], done.stderr)
        new = wait_for(lambda: [n for n in self.postfix.delivered() if n not in before],
                       WAIT_SECONDS, "delivery into the Maildir", self.postfix)
        self.assertEqual(len(new), 1, new)
        message = email.message_from_bytes(self.postfix.read(new[0]),
                                           policy=email.policy.default)
        self.assertEqual(message["Subject"], subject)
        # The client waited for every reply: smtpd saw no command early.
        self.assertEqual([line for line in self.listener_log(name)
                          if "improper command pipelining" in line], [])
        return seconds, message


class PostscreenRelay(RelayCase):
    """postscreen's greet wait, which holds the greeting's last line back
    6 s (slow: it waits them out)."""

    def test_the_mail_waits_for_the_greeting_and_arrives(self):
        seconds, _ = self.deliver("postscreen", "After the greet wait")
        log = self.listener_log("postscreen")
        self.assertEqual([line for line in log if "PREGREET" in line], [], log)
        self.assertEqual(len([line for line in log if "PASS NEW [127.0.0.1]" in line]), 1, log)
        # The whole wait, which a fresh cache gives the first connection.
        self.assertGreaterEqual(seconds, relay_setups.GREET_WAIT_SECONDS)


class LateReplies(RelayCase):
    """A greeting and a RCPT reply seconds late (slow: it waits them out)."""

    CASES = [
        ("greeting_3s", 3),
        ("rcpt_3s", 3),
        ("rcpt_8s", 8),
    ]

    def test_late_replies_are_waited_for(self):
        for name, delay in self.CASES:
            with self.subTest(name):
                seconds, _ = self.deliver(name, f"Through {name}")
                self.assertGreaterEqual(seconds, delay)
                # One session, which took the mail.
                self.assertEqual(len([s for s in self.sessions(name) if "mail=" in s]), 1)


class StrictHelo(RelayCase):
    """A relay that refuses a HELO name that is not fully qualified or not
    valid (the bare host name of many machines)."""

    def test_the_helo_name_passes_a_strict_check(self):
        _, message = self.deliver("strict_helo", "Strict HELO")
        # Postfix's Received line names the HELO: "from NAME (unknown [ip])".
        received = str(message["Received"])
        helo = re.match(r"from (\S+) \(", received)
        self.assertIsNotNone(helo, received)
        self.assertRegex(helo.group(1),
                         r"^(\[(\d{1,3}\.){3}\d{1,3}\]|\[IPv6:[0-9A-Fa-f:.]+\]|"
                         r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)$")


class SizeLimit(RelayCase):
    """message_size_limit = 20000 on a STARTTLS listener: EHLO inside TLS
    offers SIZE 20000."""

    @staticmethod
    def server(port):
        return f"smtp+starttls://localhost:{port}"

    def attachment(self, size):
        path = os.path.join(self.dir, "data.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def test_an_oversized_mail_is_refused_before_mail(self):
        proxy = relay_setups.CountingProxy(self.postfix["size_limit_tls"].port)
        self.addCleanup(proxy.close)
        sessions_before = len(self.sessions("size_limit_tls"))
        done, seconds, entries = self.quor_send(
            self.server(proxy.port), "--subject", "Too large", "--message", "Hallo",
            "--attach", HOST.path(self.attachment(400_000)))
        proxy.settle()
        self.assertEqual(done.stdout.split(":")[0], "-10", done.stderr)
        self.assertNotEqual([e for e in entries if e[0] == "error"], [], done.stderr)
        # The TLS handshake, two EHLO and QUIT: nothing of the mail.
        self.assertEqual(len(proxy.sent), 1)
        self.assertLess(len(proxy.sent[0]), relay_setups.SIZE_LIMIT)
        session = wait_for(lambda: self.sessions("size_limit_tls")[sessions_before:],
                           WAIT_SECONDS, "the session's disconnect line", self.postfix)
        self.assertEqual(len(session), 1, session)
        self.assertIn("starttls=1", session[0])
        self.assertNotRegex(session[0], r"\b(mail|rcpt|data)=")
        self.assertEqual(self.postfix.queued(), [])

    def test_a_mail_within_the_limit_declares_its_size(self):
        log_before = len(self.listener_log("size_limit_tls"))
        _, message = self.deliver("size_limit_tls", "Within the limit",
                                  "--attach", HOST.path(self.attachment(6000)),
                                  server=self.server(self.postfix["size_limit_tls"].port))
        self.assertEqual(len(message.get_payload()), 2)
        # smtpd's dialogue log: "< unknown[127.0.0.1]: MAIL FROM:<...> SIZE=n".
        mail = [line for line in self.listener_log("size_limit_tls")[log_before:]
                if re.search(r": < \S+: MAIL FROM:", line, re.I)]
        self.assertEqual(len(mail), 1, mail)
        size = re.search(r" SIZE=(\d+)", mail[0], re.I)
        self.assertIsNotNone(size, mail[0])
        # At least what the client sent as data (CRLF line ends), and the
        # estimate near it: the message as delivered, without the four
        # header fields Postfix put before it (the mail has its own Date and
        # Message-ID, so Postfix adds none inside).
        # (By its subject: Maildir names do not sort by time within a second.)
        [raw] = [r for r in map(self.postfix.read, self.postfix.delivered())
                 if b"\nSubject: Within the limit\n" in r]
        sent = raw.split(b"\nReceived: ", 1)[1]
        sent = sent[re.search(rb"\n(?![ \t])", sent).end():]
        data = len(sent) + sent.count(b"\n")
        self.assertGreaterEqual(int(size.group(1)), data)
        self.assertLess(int(size.group(1)), data + 1024)


class PostfixCleanup(unittest.TestCase):
    """A test process killed while its instance runs (as CTest kills one at
    its time-out) leaves no process of the instance."""

    def test_a_killed_test_leaves_no_postfix_process(self):
        root = tempfile.mkdtemp(prefix="quor-relay-kill-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        here = os.path.dirname(os.path.abspath(__file__))
        script = ("import sys, time; sys.path.insert(0, sys.argv[1]); "
                  "import postfix_instance as p; "
                  "i = p.Postfix(sys.argv[2], [p.Listener('plain')]); i.start(); "
                  "print(' '.join(map(str, i.processes())), flush=True); time.sleep(600)")
        test = subprocess.Popen([sys.executable, "-c", script, here, root],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(test.stdout.close)
        self.addCleanup(test.wait)
        self.addCleanup(test.kill)
        running = [int(pid) for pid in test.stdout.readline().split()]
        # The master and its daemons, unshare and the namespace's shell.
        self.assertGreaterEqual(len(running), 4, running)
        os.kill(test.pid, signal.SIGKILL)
        test.wait()
        alive = lambda: [pid for pid in running if os.path.exists(f"/proc/{pid}")]  # noqa: E731
        wait_for(lambda: not alive(), WAIT_SECONDS, "the instance's processes to end")
        # Nor any that names the folder (what `pgrep -f FOLDER` would find).
        mark = root.encode()
        leftover = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read()
            except OSError:
                continue
            if mark in cmdline or mark in environ:
                leftover.append(pid)
        self.assertEqual(leftover, [])


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--wide", action="store_true", help="the 16-bit build")
    parser.add_argument("--library", required=True, help="the library file")


def main():
    global CONFIG, HOST
    CONFIG, argv = harness.main(configure)
    HOST = harness.Host(CONFIG.emulator)
    missing = postfix_instance.unavailable()
    if missing:
        print(f"skipped: {missing}", flush=True)
        return SKIPPED
    return harness.run_tests(argv)


if __name__ == "__main__":
    sys.exit(main())
