#!/usr/bin/python3
"""Mail sent through the library with quor-send to a real SMTP server
(aiosmtpd, started here on a free loopback port), read back from the
server's Maildir with Python's email package and checked as the recipient
sees it: body text, attachments byte for byte with their names, query
results, the header, and the envelope. One build per run; a Windows build
runs quor-send.exe under Wine against the same native server.

Text reaches the wire in the system's code page: UTF-8 on Linux, and
Windows-1252 under Wine (the runs pin the locale that selects it)."""

import email
import email.policy
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from sink import MaildirHandler, Sink  # noqa: E402

CONFIG = None
HOST = None

SIZES = [0, 1, 57, 58, 1024 * 1024, 10 * 1024 * 1024]


def wire(text):
    """The bytes a text argument becomes on the wire for this build."""
    return text.encode("cp1252" if HOST.windows else "utf-8")


def wire_lines(text):
    """What the library makes of a body text: every CR LF, lone CR and lone
    LF becomes CR LF (the server undoes the dot-stuffing)."""
    return wire(re.sub(r"\r\n|\r|\n", "\r\n", text))


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


class Delivery:
    def __init__(self, envelope, raw):
        self.envelope = envelope
        self.raw = raw
        self.message = parse(raw)
        head, _, self.raw_body = raw.partition(b"\r\n\r\n")
        self.raw_header = head + b"\r\n"

    def raw_part_content(self, index):
        """The bytes of a multipart part's content as they arrived, between
        the blank line after its header and the CR LF of the next delimiter."""
        sections = self.raw_body.split(b"\r\n--#BOUNDARY#")
        part = sections[1 + index]
        return part.partition(b"\r\n\r\n")[2]

    def raw_header_value(self, name):
        """The header line's value as it arrived, or None."""
        match = re.search(rb"^" + name.encode() + rb": ?(.*?)\r\n", self.raw_header, re.M | re.I)
        return match.group(1) if match else None

    def parts(self):
        return self.message.get_payload() if self.message.is_multipart() else []


class InteropCase(unittest.TestCase):
    handler_class = MaildirHandler

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quor-interop-")
        cls.sink = Sink(os.path.join(cls.root, "Maildir"), handler_class=cls.handler_class)
        cls.sink.start()

    @classmethod
    def tearDownClass(cls):
        cls.sink.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.root)
        self.events = os.path.join(self.dir, "events.jsonl")
        self.tmp = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmp)

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def text_file(self, name, text):
        """A file for --message-file or --query-results-file: UTF-8 for the
        16-bit build, the code page's bytes for the 8-bit build."""
        return self.file(name, text.encode() if CONFIG.wide else wire(text))

    def quor_send(self, *args, server=None, stdin=None):
        argv = ["--server", server or self.sink.address] + list(args)
        if CONFIG.wide:
            argv.append("--wide")
        if CONFIG.library:
            argv += ["--library", HOST.path(CONFIG.library)]
        env = {"QUOR_SMTP_EVENT_LOG": self.events}
        if not HOST.windows:
            # The Linux build's temporary directory. (Wine would take TMPDIR
            # for its own and start a fresh wineserver per folder.)
            env["TMPDIR"] = self.tmp
        if os.path.exists(self.events):
            os.remove(self.events)  # each call's entries on their own
        return HOST.run(CONFIG.quor_send, argv, env=env, input=stdin)

    def send(self, *args, frm="Ann Box <ann@a.test>", to="bo@b.test", subject="interop",
             events=(), **kwargs):
        """Sends one mail that must succeed; returns what the server got.
        `events`: the texts of the event-log entries the call must write."""
        before = len(self.sink.deliveries())
        done = self.quor_send("--from", frm, "--to", to, "--subject", subject, *args, **kwargs)
        self.assertEqual((done.returncode, done.stdout),
                         (0, "0: the message was accepted by the server\n"), done.stderr)
        deliveries = self.sink.deliveries()
        self.assertEqual(len(deliveries), before + 1)
        if not HOST.windows:
            # A good send writes nothing to the event log unless asked to.
            self.assertEqual([e["text"] for e in self.event_log()], list(events))
            self.assertEqual(os.listdir(self.tmp), [], "temporary file left behind")
        return Delivery(*deliveries[-1])

    def event_log(self):
        if not os.path.exists(self.events):
            return []
        with open(self.events, encoding="utf-8") as f:
            return [json.loads(line) for line in f]


BODIES = {
    "plain": "Hello, Bo.",
    "crlf": "first line\r\nsecond line",
    "lone LF": "first\nsecond\nthird",
    "lone CR": "first\rsecond",
    "mixed line ends": "a\r\nb\nc\rd\r\n\ne",
    "ends with a line end": "last line\r\n",
    "blank lines": "\r\n\r\nafter two blank lines\r\n\r\n",
    "leading dot": ".first character is a dot",
    "lone dot line": "before\n.\nafter",
    "dot lines": "..two\r\n...three\r\n. space\r\n.",
    "dot at end": "line\n.",
    "long line": "x" * 900,
    "whitespace": "\ttab\r\ntrailing blanks   \r\n  leading blanks",
    "empty": "",
    "non-ASCII": "Grüße, café, naïve, 25 °C",
}


class Body(InteropCase):
    def check_plain(self, name, body):
        got = self.send("--message-file", HOST.path(self.text_file("body.txt", body)))
        self.assertFalse(got.message.is_multipart())
        self.assertNotIn(b"#BOUNDARY#", got.raw)
        self.assertIsNone(got.message["MIME-Version"])
        # The line end before the end-of-data dot belongs to the last line.
        self.assertEqual(got.raw_body, wire_lines(body) + b"\r\n")
        self.assertEqual(got.message.get_payload(decode=True), wire_lines(body) + b"\r\n")

    def check_with_attachment(self, name, body):
        attachment = self.file("data.bin", b"\x00\xff" * 10)
        got = self.send("--message-file", HOST.path(self.text_file("body.txt", body)),
                        "--attach", HOST.path(attachment))
        text, part = got.parts()
        self.assertEqual(text.get_content_type(), "text/plain")
        # The text part is quoted-printable; decoded it is the body. (The
        # CR LF before the next delimiter line belongs to the delimiter.)
        self.assertEqual(text["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(text.get_payload(decode=True), wire_lines(body) + b"\r\n")
        self.assertTrue(all(len(line) <= 76 for line in got.raw_part_content(0).split(b"\r\n")))
        self.assertEqual(part.get_payload(decode=True), b"\x00\xff" * 10)

    def test_bodies_arrive_as_passed(self):
        for name, body in BODIES.items():
            for check in (self.check_plain, self.check_with_attachment):
                with self.subTest(body=name, framing=check.__name__):
                    check(name, body)

    def test_equals_signs_survive(self):
        # A mail without attachments declares no transfer encoding; the text
        # part of a multipart mail is quoted-printable and encoded so.
        body = "a=b, =41, =\r\nend"
        got = self.send("--message", body)
        self.assertEqual(got.message.get_payload(decode=True), wire_lines(body) + b"\r\n")
        attachment = self.file("data.bin", b"x")
        got = self.send("--message", body, "--attach", HOST.path(attachment))
        self.assertEqual(got.parts()[0].get_payload(decode=True), wire_lines(body) + b"\r\n")

    def test_message_from_standard_input(self):
        body = "from standard input\n.dot line\n"
        data = body.encode() if CONFIG.wide else wire(body)
        got = self.send("--message-file", "-", stdin=data)
        self.assertEqual(got.raw_body, wire_lines(body) + b"\r\n")


# An empty file has no Base64 text: the encoder says so once for the load and
# once for the message's own copy, and the part goes out empty.
EMPTY_FILE_ENTRIES = ["CSMTPAttachment::EncodeBase64: One or both buffer sizes are <= 0 "
                      "(in = 0, out = 3)."] * 2


class Attachments(InteropCase):
    def test_random_files_arrive_byte_for_byte(self):
        rng = __import__("random").Random(20261222)
        for size in SIZES:
            with self.subTest(size=size):
                data = rng.randbytes(size)
                path = self.file(f"random-{size}.bin", data)
                got = self.send("--message", f"{size} bytes attached", "--attach", HOST.path(path),
                                events=EMPTY_FILE_ENTRIES if size == 0 else ())
                self.assertEqual(got.message.get_content_type(), "multipart/mixed")
                text, part = got.parts()
                self.assertEqual(part.get_content_type(), "application/octet-stream")
                self.assertEqual(part.get_content_disposition(), "attachment")
                self.assertEqual(part.get_filename(), f"random-{size}.bin")
                self.assertEqual(part["Content-Transfer-Encoding"], "base64")
                received = part.get_payload(decode=True)
                self.assertEqual(len(received), size)
                self.assertTrue(received == data, "content differs")
                # RFC 2045: encoded lines of at most 76 characters.
                lines = part.get_payload(decode=False).splitlines()
                self.assertLessEqual(max((len(line) for line in lines), default=0), 76)

    def test_file_names_are_the_recipients_names(self):
        for name in ["report.txt", "README", "archive.tar.gz", "data_2026-12-22.csv",
                     "Quarterly report.xlsx", "a;b=c (1).txt"]:
            with self.subTest(name=name):
                path = self.file(name, name.encode())
                got = self.send("--attach", HOST.path(path))
                part = got.parts()[1]
                self.assertEqual(part.get_filename(), name)
                self.assertEqual(part.get_param("name"), name)
                self.assertEqual(part.get_payload(decode=True), name.encode())


class QueryResults(InteropCase):
    def test_appended_to_the_body(self):
        cases = [
            # (message or None, query results)
            ("Results follow:\n", "id;name\n1;ann\n2;bo"),
            (None, "only query results"),
            ("no separator", "is inserted"),
            ("line end split over the join\r", "\nnext"),
            ("dot after the join\n", ".leading dot"),
            ("", "empty message"),
            ("message", ""),
        ]
        for message, results in cases:
            with self.subTest(message=message, results=results):
                args = ["--query-results-file", HOST.path(self.text_file("qr.txt", results))]
                if message is not None:
                    args += ["--message", message]
                got = self.send(*args)
                self.assertFalse(got.message.is_multipart())
                self.assertEqual(got.raw_body, wire_lines((message or "") + results) + b"\r\n")

    def test_attached_as_a_temporary_text_file(self):
        results = "id;name\r\n1;Ann\n.dot stays\n2;Bö"
        body = "See the attached results."
        got = self.send("--message", body, "--query-results", results, "--attach-query-results")
        text, part = got.parts()
        self.assertEqual(got.raw_part_content(0), wire_lines(body) + b"\r\n")
        self.assertRegex(part.get_filename(), r"^QXT[0-9A-Za-z]+\.tmp$")
        # The file holds the text itself, in the code page, line ends untouched.
        self.assertEqual(part.get_payload(decode=True), wire(results))

    def test_empty_query_results_attach_an_empty_file(self):
        got = self.send("--query-results", "", "--attach-query-results",
                        events=EMPTY_FILE_ENTRIES)
        text, part = got.parts()
        self.assertRegex(part.get_filename(), r"^QXT")
        self.assertEqual(part.get_payload(decode=True), b"")

    def test_file_attachment_then_query_results(self):
        data = bytes(range(256)) * 4
        path = self.file("table.bin", data)
        got = self.send("--message", "two attachments", "--attach", HOST.path(path),
                        "--query-results", "a;b", "--attach-query-results")
        text, first, second = got.parts()
        self.assertEqual((first.get_filename(), first.get_payload(decode=True)), ("table.bin", data))
        self.assertRegex(second.get_filename(), r"^QXT")
        self.assertEqual(second.get_payload(decode=True), b"a;b")


class Recipients(InteropCase):
    def test_header_and_envelope(self):
        got = self.send("--message", "hello", "--cc", "Dee <dee@d.test>;eve@e.test",
                        "--bcc", "fay@f.test;Gus Hill <gus@g.test>",
                        frm="Ann Box <ann@a.test>", to="bo@b.test;Cy Dee <cy@c.test>",
                        subject="Quarterly figures")
        m = got.message
        self.assertEqual(m["From"], "Ann Box <ann@a.test>")
        self.assertEqual(got.raw_header_value("To"), b"bo@b.test,Cy Dee <cy@c.test>")
        self.assertEqual([a.addr_spec for a in m["To"].addresses], ["bo@b.test", "cy@c.test"])
        self.assertEqual(got.raw_header_value("Cc"), b"Dee <dee@d.test>,eve@e.test")
        self.assertEqual(m["Subject"], "Quarterly figures")
        self.assertIsNotNone(m["Date"])
        self.assertIsNotNone(m["Date"].datetime, "Date header does not parse")
        # Bcc: delivered, and nowhere in the data.
        self.assertIsNone(m["Bcc"])
        for hidden in (b"fay", b"gus", b"Gus Hill"):
            self.assertNotIn(hidden, got.raw)
        self.assertEqual(got.envelope["mail_from"], "ann@a.test")
        self.assertEqual(got.envelope["rcpt_tos"],
                         ["bo@b.test", "cy@c.test", "dee@d.test", "eve@e.test", "fay@f.test",
                          "gus@g.test"])

    def test_without_cc_there_is_no_cc_line(self):
        got = self.send("--message", "x", "--bcc", "hidden@h.test")
        self.assertIsNone(got.raw_header_value("Cc"))
        self.assertNotIn(b"hidden", got.raw)
        self.assertEqual(got.envelope["rcpt_tos"], ["bo@b.test", "hidden@h.test"])

    def test_subject_texts(self):
        cases = [
            ("", b""),
            ("Grüße aus Köln", wire("Grüße aus Köln")),
            # A line break cannot start a header line of its own.
            ("first\r\nBcc: injected@x.test", b"first Bcc: injected@x.test"),
        ]
        for subject, expected in cases:
            with self.subTest(subject=subject):
                got = self.send("--message", "x", subject=subject)
                self.assertEqual(got.raw_header_value("Subject"), expected)
                self.assertIsNone(got.message["Bcc"])


class RejectingHandler(MaildirHandler):
    """Refuses recipients whose address starts with "refused"."""

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 No such mailbox"
        envelope.rcpt_tos.append(address)
        return "250 OK"


class Failures(InteropCase):
    handler_class = RejectingHandler

    def last_event(self):
        events = self.event_log()
        self.assertTrue(events, "no event-log entry")
        return events[-1]

    def test_refused_recipients_fail_the_send(self):
        for flag in ("--to", "--cc", "--bcc"):
            with self.subTest(refused=flag):
                args = {"--to": "bo@b.test", "--cc": "cy@c.test", "--bcc": "dee@d.test"}
                args[flag] = "refused@x.test"
                argv = ["--from", "ann@a.test", "--message", "x"]
                for k, v in args.items():
                    argv += [k, v]
                before = len(self.sink.deliveries())
                done = self.quor_send(*argv)
                self.assertEqual((done.returncode, done.stdout),
                                 (1, "-10: sending the message failed\n"))
                self.assertEqual(len(self.sink.deliveries()), before, "a message was delivered")
                if not HOST.windows:
                    event = self.last_event()
                    self.assertEqual(event["event_id"], -10)
                    self.assertEqual(event["text"],
                                     f"Failed to send message via SMTP Server ('{self.sink.address}').")
                    os.remove(self.events)

    def test_no_server_listening(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]  # bound, never listening: connections are refused
            done = self.quor_send("--from", "ann@a.test", "--to", "bo@b.test",
                                  "--query-results", "x", "--attach-query-results",
                                  server=f"127.0.0.1:{port}")
        self.assertEqual((done.returncode, done.stdout),
                         (1, "-9: could not connect to the SMTP server\n"))
        if not HOST.windows:
            self.assertEqual(self.last_event()["text"],
                             f"Failed to connect to SMTP Server ('127.0.0.1:{port}').")
            self.assertEqual(os.listdir(self.tmp), [], "temporary file left behind")

    def test_success_entry_on_request(self):
        if HOST.windows:
            self.skipTest("the Windows event log is not readable from here")
        before = len(self.sink.deliveries())
        done = self.quor_send("--from", "ann@a.test", "--to", "bo@b.test", "--subject",
                              "logged", "--log-success")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(self.sink.deliveries()), before + 1)
        [event] = self.event_log()
        self.assertEqual((event["type"], event["event_id"]), (0, 0))
        self.assertTrue(event["text"].startswith(
            "QUOR_SendMail: Successfully sent message.\r\nMessage Header:\r\nFrom: ann@a.test\r\n"),
            event["text"])
        self.assertIn("\r\nSubject: logged\r\n", event["text"])


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--wide", action="store_true", help="the 16-bit build")
    parser.add_argument("--library", help="the library file (default: quor-send's search)")


if __name__ == "__main__":
    CONFIG, argv = harness.main(configure)
    HOST = harness.Host(CONFIG.emulator)
    sys.exit(harness.run_tests(argv))
