#!/usr/bin/python3
"""International addresses through a real Postfix (Debian's 3.7): mail sent
with quor-send through one build (natively, or quor-send.exe under Wine) to a
private Postfix instance of this test's own, which delivers it into a
Maildir of the test (a virtual mailbox), read back with Python's email
package.

The instance (postfix_instance.py) lives in a temporary folder and touches
nothing outside it, and no process of it outlives the test: two smtpd
listeners on free ports of 127.0.0.1, one with smtputf8_enable = yes, one
with smtputf8_enable = no (a -o override in master.cf, the same instance).
No DNS: the mail is for the instance's own virtual domains.

Postfix's master runs as root only: run as another user, or where Postfix
is not installed, the test exits 77 (skipped)."""

import email
import email.policy
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import postfix_instance  # noqa: E402
from postfix_instance import WAIT_SECONDS, Listener, wait_for  # noqa: E402

CONFIG = None
HOST = None

SKIPPED = 77

ACCEPTED = "0: the message was accepted by the server\n"
FAILED = ("-10: sending the message failed: the server refused it or a recipient, "
          "or the session broke off\n")


# The client's HELO name must be a fully qualified domain or an address
# literal, as many relays insist (a short host name gets 504).
STRICT_HELO = """\
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
"""


class Postfix(postfix_instance.Postfix):
    """The instance: smtpd with smtputf8_enable = yes (its lines in the log
    "postfix/smtpd[pid]"), and one with smtputf8_enable = no
    ("postfix/plain/smtpd[pid]"); both check the HELO name strictly."""

    def __init__(self, root):
        super().__init__(root, [Listener("smtp", syslog_name="postfix"),
                                Listener("plain", ["smtputf8_enable=no"])],
                         main_cf=STRICT_HELO)

    @property
    def address(self):
        return self["smtp"].address

    @property
    def plain_address(self):
        return self["plain"].address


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

    def test_size_is_declared_and_a_mail_over_the_limit_stops_before_mail(self):
        """SIZE (RFC 1870) in the EHLO session that a mailbox that is not
        ASCII opens: a mail under the listener's message_size_limit arrives
        whole; one over it fails before MAIL, with an entry that names both
        sizes, and nothing of it goes out."""
        limit = int(self.postfix.postfix_conf("message_size_limit"))
        attachment = os.path.join(self.dir, "part.bin")
        content = os.urandom(limit // 4)
        with open(attachment, "wb") as f:
            f.write(content)
        raw = self.send("--from", "ann@example.test", "--to", "Jörg <jörg@example.test>",
                        "--subject", "Sized", "--message", "Hallo", "--attach",
                        HOST.path(attachment))
        parts = [p for p in parse(raw).iter_attachments()]
        self.assertEqual([p.get_content() for p in parts], [content])

        # Over the limit: the Base64 text alone is 4/3 of the file's size.
        with open(attachment, "wb") as f:
            f.write(os.urandom(limit * 3 // 4 + 1))
        before = self.postfix.delivered()
        done = self.quor_send("--from", "ann@example.test", "--to", "Jörg <jörg@example.test>",
                              "--subject", "Too large", "--message", "Hallo", "--attach",
                              HOST.path(attachment), server=self.postfix.address)
        # Too large stays too large: refused content, not worth another try.
        self.assertEqual((done.returncode, done.stdout), (65, FAILED), done.stderr)
        self.assertRegex(done.stderr.splitlines()[-1],
                         r"^quor-send: not sent: 552 5\.3\.4 The message's size \(\d+ bytes\) "
                         rf"exceeds the server's limit \({limit} bytes\)$")
        entries = self.entries(done)
        self.assertEqual(len(entries), 2, entries)
        match = re.fullmatch(r"CSMTPConnection::MessageSend: The message's size \((\d+) bytes\) "
                             rf"exceeds the server's limit \({limit} bytes\)\.", entries[0])
        self.assertTrue(match, entries[0])
        self.assertGreater(int(match.group(1)), limit)
        self.assertEqual(entries[1],
                         f"Failed to send message via SMTP Server ('{self.postfix.address}').")
        # The session's counts, as smtpd logs them when the client leaves:
        # EHLO, QUIT, and nothing of the mail.
        disconnects = wait_for(
            lambda: re.findall(r"postfix/smtpd\[\d+\]: disconnect from \S+ (.*ehlo=.*)",
                               self.postfix.log_text()),
            WAIT_SECONDS, "the listener's disconnect line", self.postfix)
        self.assertIn("quit=1", disconnects[-1])
        self.assertNotRegex(disconnects[-1], r"\b(mail|rcpt|data)=")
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
    missing = postfix_instance.unavailable()
    if missing:
        print(f"skipped: {missing}", flush=True)
        return SKIPPED
    return harness.run_tests(argv)


if __name__ == "__main__":
    sys.exit(main())
