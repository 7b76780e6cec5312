#!/usr/bin/python3
"""International addresses through a real Postfix (Debian's 3.7): mail sent
with quor-send through one build (natively, or quor-send.exe under Wine) to a
private Postfix instance of this test's own, which delivers it into a
Maildir of the test (a virtual mailbox), read back with Python's email
package.

The instance lives in a temporary folder and touches nothing outside it:
its own main.cf and master.cf (`postfix -c DIR start|stop`), queue and data
directories, log file (maillog_file through postlogd), and two smtpd
listeners on free ports of 127.0.0.1: one with smtputf8_enable = yes, one
with smtputf8_enable = no (a -o override in master.cf, the same instance).
No DNS: the mail is for the instance's own virtual domains.

Postfix's master runs as root only: run as another user, or where Postfix
is not installed, the test exits 77 (skipped)."""

import email
import email.policy
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from sink import free_port  # noqa: E402

CONFIG = None
HOST = None

SKIPPED = 77
# Bounds of the waits for Postfix: its start, a delivery, a log line; its stop.
WAIT_SECONDS = 30
START_ATTEMPTS = 3  # starts tried when a port was taken meanwhile
STOP_SECONDS = 20

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
maillog_file = {dir}/postfix.log
maillog_file_prefixes = {dir}
myhostname = postfix.quor.test
mydomain = quor.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtputf8_enable = yes
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
alias_maps =
alias_database =
local_recipient_maps =
biff = no
# Every recipient of these domains into one Maildir of the test; smtpd
# refuses any other (nothing is relayed, and nothing leaves the machine).
smtpd_relay_restrictions = permit_auth_destination, reject
# The client's HELO name must be a fully qualified domain or an address
# literal, as many relays insist (a short host name gets 504).
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
virtual_mailbox_domains = example.test, xn--bcher-kva.example
virtual_mailbox_base = {dir}/mail
virtual_mailbox_maps = static:Maildir/
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
"""

# Only the services that receiving and delivering use, none chrooted.
MASTER_CF = """\
127.0.0.1:{port} inet n - n - - smtpd
127.0.0.1:{plain_port} inet n - n - - smtpd
  -o smtputf8_enable=no
  -o syslog_name=postfix/plain
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n -  0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n -  - trivial-rewrite
bounce    unix  - - n -  0 bounce
defer     unix  - - n -  0 bounce
trace     unix  - - n -  0 bounce
verify    unix  - - n -  1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -  - proxymap
showq     unix  n - n -  - showq
error     unix  - - n -  - error
retry     unix  - - n -  - error
discard   unix  - - n -  - discard
virtual   unix  - n n -  - virtual
anvil     unix  - - n -  1 anvil
scache    unix  - - n -  1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

# The queue's folders where a message waits (the Maildir has the delivered).
QUEUES = ["maildrop", "incoming", "active", "deferred", "hold", "corrupt"]

ACCEPTED = "0: the message was accepted by the server\n"
FAILED = ("-10: sending the message failed: the server refused it or a recipient, "
          "or the session broke off\n")


def wait_for(condition, seconds, what, log=None):
    """condition()'s first true value, polled for at most `seconds`; a wait
    that runs out shows Postfix's log when given."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {seconds} s for {what}" +
                                 (f"; Postfix's log:\n{log.log_text()}" if log else ""))
        time.sleep(0.05)


class Postfix:
    """A Postfix instance of its own under `root`."""

    def __init__(self, root):
        self.dir = os.path.join(root, "postfix")
        self.config = os.path.join(self.dir, "etc")
        self.maildir = os.path.join(self.dir, "mail", "Maildir")
        self.log = os.path.join(self.dir, "postfix.log")
        self.pid_file = os.path.join(self.dir, "queue", "pid", "master.pid")
        self.port = free_port()
        self.plain_port = free_port()
        self.master_pid = None

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def plain_address(self):
        return f"127.0.0.1:{self.plain_port}"

    def postfix(self, command):
        return subprocess.run(["postfix", "-c", self.config, command], capture_output=True,
                              text=True, timeout=60)

    def start(self):
        nobody = pwd.getpwnam("nobody")
        os.makedirs(self.config)
        # Postfix's daemons run as its own user and as nobody: they must
        # reach their folders. The queue folder belongs to root.
        for path in (os.path.dirname(self.dir), self.dir, self.config):
            os.chmod(path, 0o755)
        os.makedirs(os.path.join(self.dir, "queue"), mode=0o755)
        os.makedirs(os.path.dirname(self.maildir), mode=0o755)
        os.chown(os.path.dirname(self.maildir), nobody.pw_uid, nobody.pw_gid)
        with open(os.path.join(self.config, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(dir=self.dir, uid=nobody.pw_uid, gid=nobody.pw_gid))
        # A free port can be taken by another test between free_port() and
        # the master's bind: then the start is tried again on other ports.
        for attempt in range(START_ATTEMPTS):
            with open(os.path.join(self.config, "master.cf"), "w") as f:
                f.write(MASTER_CF.format(port=self.port, plain_port=self.plain_port))
            log_before = len(self.log_text())
            done = self.postfix("start")
            if done.returncode == 0:
                break
            log = self.log_text()[log_before:]
            if "Address already in use" not in log or attempt + 1 == START_ATTEMPTS:
                raise RuntimeError(f"postfix start failed ({done.returncode}):\n"
                                   f"{done.stdout}{done.stderr}{self.log_text()}")
            self.port, self.plain_port = free_port(), free_port()
        self.master_pid = wait_for(lambda: self.read_pid(self.pid_file), WAIT_SECONDS,
                                   "the master's pid file", self)
        # Both listeners accept connections once the master is up.
        for port in (self.port, self.plain_port):
            wait_for(lambda: self.accepts(port), WAIT_SECONDS, f"smtpd on port {port}",
                     self)

    @staticmethod
    def read_pid(path):
        try:
            with open(path) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    @staticmethod
    def accepts(port):
        """Whether smtpd greets on `port` (the probe leaves with QUIT)."""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                greeted = s.recv(512).startswith(b"220")
                s.sendall(b"QUIT\r\n")
                s.recv(512)
                return greeted
        except OSError:
            return False

    def stop(self):
        """Stops the master (which ends its daemons) and waits for it."""
        self.master_pid = self.master_pid or self.read_pid(self.pid_file)
        if not self.master_pid:
            return
        self.postfix("stop")
        alive = lambda: os.path.exists(f"/proc/{self.master_pid}")  # noqa: E731
        deadline = time.monotonic() + STOP_SECONDS
        while alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        if alive():
            os.kill(self.master_pid, signal.SIGKILL)
        self.master_pid = None

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def delivered(self):
        """The Maildir's messages, oldest first, by file name."""
        new = os.path.join(self.maildir, "new")
        if not os.path.isdir(new):
            return []
        return sorted(os.listdir(new))

    def read(self, name):
        with open(os.path.join(self.maildir, "new", name), "rb") as f:
            return f.read()

    def queued(self):
        """The files of messages waiting in the queue."""
        out = []
        for queue in QUEUES:
            for top, _, files in os.walk(os.path.join(self.dir, "queue", queue)):
                out += [os.path.join(top, f) for f in files]
        return out


def parse(raw):
    """A delivered message as a reader of RFC 6532 mail takes it: the header
    as UTF-8, with the email package's default policy."""
    return email.message_from_string(raw.decode("utf-8"), policy=email.policy.default)


def protocol(message):
    """The protocol that Postfix's Received line names ("with ESMTP id ...")."""
    match = re.search(r"\bwith (\S+) id ", str(message["Received"]))
    return match.group(1) if match else None


class PostfixInternational(unittest.TestCase):
    """One mail per case; a Maildir delivery adds the envelope as header
    lines: Return-Path (the sender), X-Original-To and Delivered-To (the
    recipient)."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quor-postfix-")
        cls.postfix = Postfix(cls.root)
        try:
            cls.postfix.start()
        except BaseException:
            cls.postfix.stop()
            shutil.rmtree(cls.root, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.postfix.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.root)
        self.events = os.path.join(self.dir, "events.jsonl")

    def quor_send(self, *args, server):
        # -v: the entries on stderr too, where Wine keeps no event log to read.
        argv = ["-v", "--server", server] + list(args)
        if CONFIG.wide:
            argv.append("--wide")
        if CONFIG.library:
            argv += ["--library", HOST.path(CONFIG.library)]
        env = {"QUOR_SMTP_EVENT_LOG": self.events}
        if not HOST.windows:
            env["TMPDIR"] = self.dir
        return HOST.run(CONFIG.quor_send, argv, env=env)

    def entries(self, done):
        """The texts of the call's event-log entries: from the log file on
        Linux (and the same on stderr), from stderr under Wine."""
        shown = [m.group(1) for m in re.finditer(
            r"^QUOR_SMTP\[\d+\]: (?:error|warning|success) -?\d+: (.*)$", done.stderr, re.M)]
        if HOST.windows:
            return shown
        logged = []
        if os.path.exists(self.events):
            with open(self.events, encoding="utf-8") as f:
                logged = [json.loads(line)["text"] for line in f]
        self.assertEqual(shown, logged, done.stderr)
        return logged

    def send(self, *args):
        """Sends one mail that must arrive; returns the raw message."""
        before = self.postfix.delivered()
        done = self.quor_send(*args, server=self.postfix.address)
        self.assertEqual((done.returncode, done.stdout), (0, ACCEPTED),
                         done.stderr + self.postfix.log_text())
        self.assertEqual(self.entries(done), [])
        new = wait_for(lambda: [n for n in self.postfix.delivered() if n not in before],
                       WAIT_SECONDS, "delivery into the Maildir", self.postfix)
        self.assertEqual(len(new), 1, new)
        # Delivered, the message leaves the queue (qmgr removes it just after).
        wait_for(lambda: self.postfix.queued() == [], WAIT_SECONDS, "an empty queue",
                 self.postfix)
        return self.postfix.read(new[0])

    def test_a_domain_that_is_not_ascii_arrives_as_an_a_label(self):
        raw = self.send("--from", "Ann <ann@bücher.example>", "--to", "user@bücher.example",
                        "--subject", "A-label", "--message", "Hallo")
        head = raw.partition(b"\n\n")[0]
        self.assertTrue(head.isascii(), head)
        m = parse(raw)
        self.assertEqual(m["Return-Path"], "<ann@xn--bcher-kva.example>")
        self.assertEqual(m["X-Original-To"], "user@xn--bcher-kva.example")
        self.assertEqual(m["Delivered-To"], "user@xn--bcher-kva.example")
        self.assertEqual([(a.display_name, a.addr_spec) for a in m["From"].addresses],
                         [("Ann", "ann@xn--bcher-kva.example")])
        self.assertEqual([a.addr_spec for a in m["To"].addresses],
                         ["user@xn--bcher-kva.example"])
        self.assertEqual(m.get_content(), "Hallo\n")
        # An ASCII mail keeps the plain session: HELO, without SMTPUTF8.
        self.assertEqual(protocol(m), "SMTP")

    def test_a_mailbox_that_is_not_ascii_arrives_with_smtputf8(self):
        raw = self.send("--from", "ann@example.test", "--to", "Jörg <jörg@example.test>",
                        "--subject", "Grüße", "--message", "Hallo")
        self.assertIn("<jörg@example.test>".encode(), raw.partition(b"\n\n")[0])
        m = parse(raw)
        self.assertEqual(m["Return-Path"], "<ann@example.test>")
        self.assertEqual(m["Delivered-To"], "jörg@example.test")
        # Postfix takes this UTF-8 address without SMTPUTF8 too; its Received
        # line tells whether MAIL asked for it.
        self.assertEqual(protocol(m), "UTF8SMTP")
        self.assertEqual([(a.display_name, a.addr_spec) for a in m["To"].addresses],
                         [("Jörg", "jörg@example.test")])
        self.assertEqual(m["Subject"], "Grüße")
        self.assertEqual(m.get_content(), "Hallo\n")

    def test_without_smtputf8_the_call_fails_before_mail(self):
        before = self.postfix.delivered()
        done = self.quor_send("--from", "ann@example.test", "--to", "Jörg <jörg@example.test>",
                              "--subject", "Grüße", "--message", "Hallo",
                              server=self.postfix.plain_address)
        self.assertEqual((done.returncode, done.stdout), (65, FAILED), done.stderr)
        self.assertEqual(done.stderr.splitlines()[-1],
                         "quor-send: not sent: 553 5.6.7 The address <jörg@example.test> is not "
                         "ASCII and the server does not offer SMTPUTF8")
        self.assertEqual(self.entries(done), [
            "CSMTPConnection::MessageSend: Address ('jörg@example.test') is not ASCII, and "
            "the SMTP server does not offer SMTPUTF8.",
            f"Failed to send message via SMTP Server ('{self.postfix.plain_address}')."])
        # The session's counts, as this listener's smtpd logs them when the
        # client leaves: EHLO, and nothing of the mail.
        # (The start's probe left with QUIT alone.)
        disconnect = wait_for(
            lambda: re.findall(r"postfix/plain/smtpd\[\d+\]: disconnect from \S+ (.*ehlo=.*)",
                               self.postfix.log_text()),
            WAIT_SECONDS, "the plain listener's disconnect line", self.postfix)
        self.assertEqual(len(disconnect), 1, disconnect)
        self.assertIn("ehlo=1", disconnect[0])
        self.assertNotRegex(disconnect[0], r"\b(mail|rcpt|data)=")
        self.assertEqual(self.postfix.queued(), [])
        self.assertEqual(self.postfix.delivered(), before)


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--wide", action="store_true", help="the 16-bit build")
    parser.add_argument("--library", help="the library file (default: quor-send's search)")


def main():
    global CONFIG, HOST
    CONFIG, argv = harness.main(configure)
    HOST = harness.Host(CONFIG.emulator)
    if os.geteuid() != 0:
        print("skipped: Postfix's master runs as root only, and this test runs as "
              f"uid {os.geteuid()}", flush=True)
        return SKIPPED
    if not shutil.which("postfix", path=os.environ.get("PATH", "") + ":/usr/sbin"):
        print("skipped: Postfix is not installed (scripts/ensure-packages.sh leaves it out "
              "where another mail system is installed)", flush=True)
        return SKIPPED
    return harness.run_tests(argv)


if __name__ == "__main__":
    sys.exit(main())
