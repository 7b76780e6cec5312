#!/usr/bin/python3
"""Mail sent through the library with quor-send to a real SMTP server
(aiosmtpd, started here on a free loopback port), read back from the
server's Maildir with Python's email package and checked as the recipient
sees it: body text, attachments byte for byte with their names, query
results, the header, and the envelope. One build per run; a Windows build
runs quor-send.exe under Wine against the same native server.

The 8-bit build's text is in the system's code page: UTF-8 on Linux, and
Windows-1252 under Wine (the runs pin the locale that selects it); the
16-bit build's wire text is UTF-8 everywhere. The RoundTrip group checks,
row by row, that what a recipient decodes is what the host passed."""

import concurrent.futures
import email
import email.errors
import email.message
import email.policy
import email.utils
import json
import mimetypes
import os
import re
import shutil
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import readers  # noqa: E402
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


def received(text):
    """The text a recipient reads for a body the host passed: line ends as
    CR LF, and a last line that lacked one gets one (a message's lines end
    with CR LF); an empty body stays empty."""
    text = re.sub(r"\r\n|\r|\n", "\r\n", text)
    return text + "\r\n" if text and not text.endswith("\r\n") else text


def plain_ascii(text):
    """Text that goes out in the plain form, without MIME lines."""
    lines = received(text).split("\r\n")
    return text.isascii() and all(len(line) + line.startswith(".") <= 998 for line in lines)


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
    smtputf8 = False

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quor-interop-")
        cls.sink = Sink(os.path.join(cls.root, "Maildir"), handler_class=cls.handler_class,
                        smtputf8=cls.smtputf8)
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
        if plain_ascii(body):
            # The plain form: no MIME lines, the body as it is.
            self.assertIsNone(got.message["MIME-Version"])
            self.assertEqual(got.raw_body, wire(received(body)))
        else:
            self.assertEqual(got.message["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(got.message.get_content(), received(body))

    def check_with_attachment(self, name, body):
        attachment = self.file("data.bin", b"\x00\xff" * 10)
        got = self.send("--message-file", HOST.path(self.text_file("body.txt", body)),
                        "--attach", HOST.path(attachment))
        text, part = got.parts()
        self.assertEqual(text.get_content_type(), "text/plain")
        # The text part is quoted-printable; decoded it is the body. (The
        # CR LF before the next delimiter line belongs to the delimiter.)
        self.assertEqual(text["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(text.get_content(), received(body))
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
        self.assertEqual(got.message.get_payload(decode=True), wire(received(body)))
        attachment = self.file("data.bin", b"x")
        got = self.send("--message", body, "--attach", HOST.path(attachment))
        self.assertEqual(got.parts()[0].get_payload(decode=True), wire(received(body)))

    def test_message_from_standard_input(self):
        body = "from standard input\n.dot line\n"
        data = body.encode() if CONFIG.wide else wire(body)
        got = self.send("--message-file", "-", stdin=data)
        self.assertEqual(got.raw_body, wire(received(body)))


# An empty file has no Base64 text: the encoder says so once, when it is
# attached (the data phase's read finds nothing to encode), and the part goes
# out empty.
EMPTY_FILE_ENTRIES = ["CSMTPAttachment::EncodeBase64: One or both buffer sizes are <= 0 "
                      "(in = 0, out = 3)."]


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

    def test_a_proc_file_arrives_whole(self):
        """Files of procfs report a size of 0; their text arrives all the same.
        (quor-send's own status: the last line it has is always there.)"""
        if HOST.windows:
            self.skipTest("procfs is Linux's")
        got = self.send("--message", "status", "--attach", "/proc/self/status")
        [part] = list(got.message.iter_attachments())
        self.assertEqual(part.get_filename(), "status")
        text = part.get_payload(decode=True).decode()
        self.assertTrue(text.startswith("Name:\tquor-send\n"), text[:80])
        self.assertRegex(text, r"\nPid:\t\d+\n")
        self.assertRegex(text, r"\nnonvoluntary_ctxt_switches:\t\d+\n$")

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


def without_message_id(raw):
    """The mail without its Message-ID line: the identifier's random base-36
    digits may spell any short name ("fay"), and a hidden one is looked for."""
    return re.sub(rb"(?m)^Message-ID: [^\r\n]*\r\n", b"", raw)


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
            self.assertNotIn(hidden, without_message_id(got.raw))
        self.assertEqual(got.envelope["mail_from"], "ann@a.test")
        self.assertEqual(got.envelope["rcpt_tos"],
                         ["bo@b.test", "cy@c.test", "dee@d.test", "eve@e.test", "fay@f.test",
                          "gus@g.test"])

    def test_without_cc_there_is_no_cc_line(self):
        got = self.send("--message", "x", "--bcc", "hidden@h.test")
        self.assertIsNone(got.raw_header_value("Cc"))
        self.assertNotIn(b"hidden", without_message_id(got.raw))
        self.assertEqual(got.envelope["rcpt_tos"], ["bo@b.test", "hidden@h.test"])

    def test_subject_texts(self):
        cases = [
            ("", ""),
            ("Grüße aus Köln", "Grüße aus Köln"),
            # A line break cannot start a header line of its own.
            ("first\r\nBcc: injected@x.test", "first Bcc: injected@x.test"),
        ]
        for subject, expected in cases:
            with self.subTest(subject=subject):
                got = self.send("--message", "x", subject=subject)
                self.assertEqual(got.message["Subject"], expected)
                self.assertTrue(got.raw_header.isascii())
                self.assertIsNone(got.message["Bcc"])


# The round-trip table: texts that plain ASCII framing used to corrupt.
ROUND_TRIP_BODIES = {
    "equals signs": "a=b\r\n=41 stays =41\r\nends with =",
    "trailing blanks": "blank at the end \r\ntab at the end\t\r\n  \r\nlast ",
    "line of 1000": "y" * 1000,
    "line of 3000 with words": " ".join(["word"] * 600) + "\r\nnext",
    "line of 3000 non-ASCII": "é" * 3000,
    "leading dots": ".one\r\n..two\r\n.\r\n. blank",
    "leading dashes": "--\r\n--#BOUNDARY#\r\nContent-Type: text/html\r\n\r\n<b>forged</b>\r\n"
                      "--#BOUNDARY#--\r\nafter",
    "leading From": "From me\r\nFrom: you\r\n>From here",
    "Latin-1": "Grüße, café, naïve, 25 °C, £5, ÀÉÎÕÜ ÿ",
    "CJK": "日本語のテキスト。中文文本。한국어 텍스트.",
    "emoji": "Faces 😀😃 and flags 🇩🇪, a family 👩‍👩‍👧 and one more 🎉",
    "empty": "",
    "only line ends": "\r\n\r\n\n\r",
    "bare CR and LF": "one\rtwo\nthree\r\nfour\r",
    "ends with a line end": "Hello\r\n",
}

# Display names, each with the address it goes with.
ROUND_TRIP_NAMES = [
    "Doe, John", "ann@home", "Bo (x", "x) y", "Re: notes", "J. R. Doe", "say \"hi\"",
    "back\\slash", "[team]", "Jörg Müller", "Zoë, Ann", "山田 太郎", "😀 Smiley",
    "=?utf-8?q?not_encoded?=", "Ann Box",
    # Header forms: control characters never stand raw; a name of 300 folds.
    "a\x01b\x07c\x0bd\x0ce\x1bf\x7fg", " ".join(["Longname"] * 33),
]

ROUND_TRIP_SUBJECTS = [
    "Quarterly figures", "Grüße aus Köln", "会議の議事録", "Party 🎉 tonight",
    "Re: [list] (draft), \"v2\"; a=b <x@y> @home", "=?utf-8?q?looks_encoded?=",
    "ends with blanks  ", "word " * 240, "Ü" * 1200, "x" * 1200,
    # Header forms: controls, and subjects just past one line of 78.
    "a\x01b\x07c\x0bd\x0ce\x1bf\x7fg", "s" * 60 + " " + "t" * 8,
    " ".join(["seventy"] * 10), "z" * 100,
]

# (A backslash separates folders in an attachment's path on every system, so
# no name has one. ripmime keeps at most about 130 bytes of a name.)
ROUND_TRIP_FILES = [
    "plain.txt", "with blanks in it.txt", 'say "hi".txt', "a;b=c.txt", "(1) [draft], v2.txt",
    "été.txt", "日本語のファイル名.txt", "😀.bin", "long " + "é" * 40 + ".txt",
    # Header forms: an ASCII name no line of 78 holds (RFC 2231 continuations).
    "n" * 200 + ".txt", "a name of sixty characters with blanks to fold it, see.txt",
]


def host_can_pass(text):
    """Whether the 8-bit host can pass `text`: under Wine its code page is
    Windows-1252 (the 16-bit build and Linux take any text)."""
    if CONFIG.wide or not HOST.windows:
        return True
    try:
        text.encode("cp1252")
        return True
    except UnicodeEncodeError:
        return False


def windows_can_name(name):
    return not HOST.windows or not any(c in name for c in '"\\:*?<>|')


def display_name(name):
    """The name a recipient should read: the name as written, without the
    blanks around it, and the content of a quoted string."""
    name = name.strip(" \t")
    if len(name) >= 2 and name[0] == name[-1] == '"':
        name = re.sub(r"\\(.)", r"\1", name[1:-1])
    return name


class RoundTrip(InteropCase):
    """Each row goes through the library and a real SMTP server and is read
    back with Python's email package (policy=default): the subject, every
    display name and address, the body text and the attachments (names and
    bytes, also read by ripmime) must be what the host passed."""

    def check_lines_fold(self, header):
        """No line over 998; over 78 only where no blank allows a fold (past
        the header name, a line of one word)."""
        for line in header.split(b"\r\n"):
            self.assertLessEqual(len(line), 998, line[:80])
            if len(line) > 78:
                word = re.sub(rb"^[A-Za-z-]+: |^[ \t]+", b"", line)
                self.assertNotRegex(word, rb"[ \t]", line)
            if b"=?" in line and b"?=" in line:
                self.assertLessEqual(len(line), 78, line)

    def check_header_lines(self, got, controls=False):
        """`controls`: the names hold control characters, which Python's
        address parser flags even inside encoded words (its subject parser
        does not); the raw header must still hold none."""
        self.check_lines_fold(got.raw_header)
        # The MIME header names in their usual case, for filters that look.
        for name in re.findall(rb"^(Content-[A-Za-z-]+):", got.raw, re.M):
            self.assertIn(name, (b"Content-Type", b"Content-Transfer-Encoding",
                                 b"Content-Disposition"))
        self.assertNotRegex(got.raw_header.replace(b"\r\n", b""), rb"[\x00-\x08\x0a-\x1f\x7f]",
                            "a control character stands raw")
        self.assertTrue(got.raw_header.isascii() or not got.raw_header.strip(), got.raw_header)
        for name in ("From", "To", "Cc", "Subject"):
            if got.message[name] is not None:
                defects = [d for d in got.message[name].defects
                           if not (controls and name != "Subject"
                                   and isinstance(d, email.errors.NonPrintableDefect))]
                self.assertEqual(defects, [], name)

    def ripmime(self, got):
        """{name: bytes} of the files ripmime saves from the message."""
        ripmime = shutil.which("ripmime")
        self.assertIsNotNone(ripmime, "ripmime is missing (scripts/ensure-packages.sh installs it)")
        out = tempfile.mkdtemp(dir=self.dir)
        mail = self.file("mail.eml", got.raw)
        done = subprocess.run([ripmime, "-i", mail, "-d", out, "--no-nameless"],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        files = {}
        for entry in os.listdir(os.fsencode(out)):
            with open(os.path.join(os.fsencode(out), entry), "rb") as f:
                files[entry] = f.read()
        return files

    def test_bodies(self):
        attachment = self.file("data.bin", bytes(range(256)))
        for name, body in ROUND_TRIP_BODIES.items():
            for attach in (False, True):
                with self.subTest(body=name, attachment=attach):
                    if not host_can_pass(body):
                        self.skipTest("the host's code page cannot hold this text")
                    args = ["--message-file", HOST.path(self.text_file("body.txt", body))]
                    if attach:
                        args += ["--attach", HOST.path(attachment)]
                    got = self.send(*args)
                    self.check_header_lines(got)
                    text = got.message.get_body(("plain",))
                    self.assertEqual(text.get_content(), received(body))
                    # No forged part: the text, then the attachment alone.
                    self.assertEqual(len(got.parts()), 2 if attach else 0)
                    if attach:
                        [part] = list(got.message.iter_attachments())
                        self.assertEqual(part.get_payload(decode=True), bytes(range(256)))
                    for line in got.raw.split(b"\r\n"):
                        self.assertLessEqual(len(line), 998)

    def test_names_and_subjects(self):
        for name in ROUND_TRIP_NAMES:
            with self.subTest(name=name):
                if not host_can_pass(name):
                    self.skipTest("the host's code page cannot hold this text")
                frm = f"{name} <ann@a.test>"
                to = f"{name} <bo@b.test>;cy@c.test;{name}<dee@d.test>"
                got = self.send("--message", "x", "--cc", f"{name} <eve@e.test>", frm=frm, to=to,
                                subject=name)
                self.check_header_lines(got, controls=re.search(r"[\x00-\x1f\x7f]", name))
                m = got.message
                expected = display_name(name)
                self.assertEqual([(a.display_name, a.addr_spec) for a in m["From"].addresses],
                                 [(expected, "ann@a.test")])
                self.assertEqual([(a.display_name, a.addr_spec) for a in m["To"].addresses],
                                 [(expected, "bo@b.test"), ("", "cy@c.test"),
                                  (expected, "dee@d.test")])
                self.assertEqual([(a.display_name, a.addr_spec) for a in m["Cc"].addresses],
                                 [(expected, "eve@e.test")])
                self.assertEqual(m["Subject"], name)
                self.assertEqual(got.envelope["rcpt_tos"],
                                 ["bo@b.test", "cy@c.test", "dee@d.test", "eve@e.test"])
        for subject in ROUND_TRIP_SUBJECTS:
            with self.subTest(subject=subject[:40]):
                if not host_can_pass(subject):
                    self.skipTest("the host's code page cannot hold this text")
                got = self.send("--message", "x", subject=subject)
                self.check_header_lines(got)
                self.assertEqual(got.message["Subject"], subject)

    def test_file_names(self):
        for name in ROUND_TRIP_FILES:
            with self.subTest(name=name):
                if not host_can_pass(name):
                    self.skipTest("the host's code page cannot hold this name")
                if not windows_can_name(name):
                    self.skipTest("a Windows file name cannot hold this character")
                content = ("content of " + name).encode()
                path = self.file(name, content)
                got = self.send("--message", "see the file", "--attach", HOST.path(path))
                self.check_header_lines(got)
                part_header = got.raw_body.split(b"\r\n--#BOUNDARY#\r\n")[2].partition(
                    b"\r\n\r\n")[0]
                # Every line folds, name= too (RFC 2231 continuations).
                self.check_lines_fold(part_header)
                [part] = list(got.message.iter_attachments())
                self.assertEqual(part.get_filename(), name)
                self.assertEqual(part.get_payload(decode=True), content)
                self.assertEqual(got.message.get_body(("plain",)).get_content(), "see the file\r\n")
                # A second reader: ripmime saves the file under its name, of
                # which it keeps 128 bytes at most.
                charset = "utf-8" if CONFIG.wide or not HOST.windows else "cp1252"
                self.assertEqual(self.ripmime(got).get(name.encode(charset)[:128]), content,
                                 sorted(self.ripmime(got)))


# Typed attachments: (file name, content, the Content-Type a reader sees).
TYPED_FILES = [
    ("notes.txt", b"plain ASCII notes\r\n", "text/plain; charset=us-ascii"),
    ("Gr\u00fc\u00dfe.txt", "Gr\u00fc\u00dfe aus K\u00f6ln\n".encode(), "text/plain; charset=utf-8"),
    ("table.CSV", b"a,b\r\n1,2\r\n", "text/csv; charset=us-ascii"),
    ("page.html", b"<p>hi</p>\n", "text/html; charset=us-ascii"),
    ("report.pdf", b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n%%EOF\n", "application/pdf"),
    ("photo.JPG", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(range(256)), "image/jpeg"),
    ("archive.zip", b"PK\x05\x06" + bytes(18), "application/zip"),
    ("README", b"no extension\n", "application/octet-stream"),
    ("data.unknownext", b"\x00\x01", "application/octet-stream"),
    # A name no line holds, and one whose encoded words pass 255 bytes.
    ("long " + "\u00fc" * 100 + ".pdf", b"%PDF-1.4\n%%EOF\n", "application/pdf"),
]

# Where the registry of Windows names another type. Wine's prefixes differ:
# some carry Windows' key for .zip, some none (then the built-in type holds).
WINDOWS_TYPES = {"application/zip": {"application/zip", "application/x-zip-compressed"}}


class Readers(InteropCase):
    """Every attachment of the round-trip and typed files reaches five
    readers (Python's email, MIME::Parser, reformime, ripmime, munpack) with
    its bytes, and its name where the reader decodes it; the type is the
    file's own."""

    def test_every_reader_extracts_every_attachment(self):
        gone = readers.missing()
        if gone:
            self.fail(f"readers missing: {gone} (scripts/ensure-packages.sh installs them)")
        rows = [(name, ("content of " + name).encode(), None) for name in ROUND_TRIP_FILES]
        for name, content, content_type in rows + TYPED_FILES:
            with self.subTest(name=name):
                if not host_can_pass(name):
                    self.skipTest("the host's code page cannot hold this name")
                if not windows_can_name(name):
                    self.skipTest("a Windows file name cannot hold this character")
                got = self.send("--message", "see the file",
                                "--attach", HOST.path(self.file(name, content)))
                [part] = list(got.message.iter_attachments())
                if content_type is not None:
                    media, _, charset = content_type.partition("; charset=")
                    allowed = WINDOWS_TYPES.get(media, {media}) if HOST.windows else {media}
                    self.assertIn(part.get_content_type(), allowed)
                    self.assertEqual(part.get_param("charset"), charset or None)
                part_header = got.raw_body.split(b"\r\n--#BOUNDARY#\r\n")[2].partition(
                    b"\r\n\r\n")[0]
                # Every line of the part header within 78 (no parameter needs more).
                for line in part_header.split(b"\r\n"):
                    if len(line) > 78:
                        self.assertNotIn(b" ", line.partition(b": ")[2], line)
                for reader in readers.READERS:
                    files = readers.extract(reader, got.raw, self.dir)
                    self.assertNotIn(None, files, f"{reader} failed")
                    # munpack writes text parts with the local line ends.
                    local = content.replace(b"\r\n", b"\n")
                    expected = local if reader == "munpack" and (
                        content_type or "text/").startswith("text/") else content
                    self.assertIn(expected, files.values(), f"{reader}: {sorted(files)}")
                    # Both decode the name to UTF-8, whatever its charset on the wire.
                    if reader in ("python", "reformime"):
                        self.assertEqual(files.get(name.encode()), content,
                                         f"{reader}: {sorted(files)}")


def spam_rules(raw):
    """The SpamAssassin rules a mail hits, local tests only (no network)."""
    done = subprocess.run(["spamassassin", "-t", "-L"], input=raw, capture_output=True,
                          timeout=120)
    match = re.search(rb"^X-Spam-Status: .*?tests=(.*?)\s+(?:autolearn|version)=", done.stdout,
                      re.M | re.S)
    if done.returncode not in (0, 1) or not match:
        raise AssertionError(f"spamassassin gave no rules: {done.stderr[-300:]!r}")
    return {rule for rule in re.sub(rb"\s", b"", match.group(1)).decode().split(",") if rule}


class SpamRules(InteropCase):
    """The library's mail of a file hits no SpamAssassin rule that both
    peers' mails of the same file avoid: smtplib's (Python's email package,
    sent with smtplib) and curl's (libcurl's MIME, -F)."""

    def peer_mails(self, name, path):
        host, port = self.sink.address.rsplit(":", 1)
        before = len(self.sink.deliveries())
        message = email.message.EmailMessage()
        message["From"] = "Ann Box <ann@a.test>"
        message["To"] = "bo@b.test"
        message["Subject"] = "interop"
        message["Date"] = email.utils.formatdate()
        message["Message-ID"] = email.utils.make_msgid(domain="a.test")
        message.set_content("see the file")
        guessed = mimetypes.guess_type(name)[0] or "application/octet-stream"
        with open(path, "rb") as f:
            message.add_attachment(f.read(), *guessed.split("/"), filename=name)
        with smtplib.SMTP(host, int(port), timeout=60) as client:
            client.send_message(message)
        done = subprocess.run(
            ["curl", "-sS", "--url", f"smtp://{host}:{port}", "--mail-from", "ann@a.test",
             "--mail-rcpt", "bo@b.test", "-H", "From: Ann Box <ann@a.test>", "-H",
             "To: bo@b.test", "-H", "Subject: interop", "-F", "=see the file;type=text/plain",
             "-F", f"=@{path}"], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        deliveries = self.sink.deliveries()
        self.assertEqual(len(deliveries), before + 2)
        return [raw for _, raw in deliveries[-2:]]

    def test_no_rule_both_peers_avoid(self):
        if shutil.which("spamassassin") is None or shutil.which("curl") is None:
            self.fail("spamassassin or curl is missing (scripts/ensure-packages.sh installs them)")
        names = ["plain.txt", "\u00e9t\u00e9.txt", "n" * 200 + ".txt", "with blanks in it.txt"]
        rows = [(name, ("content of " + name).encode()) for name in names]
        rows += [(name, content) for name, content, _ in TYPED_FILES]
        mails = []
        for name, content in rows:
            if not host_can_pass(name):
                continue
            path = self.file(name, content)
            ours = self.send("--message", "see the file", "--attach", HOST.path(path)).raw
            mails.append((name, ours, self.peer_mails(name, path)))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            hits = {name: (pool.submit(spam_rules, ours), [pool.submit(spam_rules, p) for p in peers])
                    for name, ours, peers in mails}
        for name, (ours, peers) in hits.items():
            with self.subTest(name=name):
                smtplib_rules, curl_rules = (p.result() for p in peers)
                self.assertEqual(ours.result() - smtplib_rules - curl_rules, set(),
                                 f"smtplib: {sorted(smtplib_rules)}, curl: {sorted(curl_rules)}")


class CommandRecorder(MaildirHandler):
    """Records the commands that reach the handler: EHLO, MAIL, RCPT."""

    def __init__(self, maildir):
        super().__init__(maildir)
        self.commands = []

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.commands.append("EHLO")
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.commands.append("MAIL")
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        self.commands.append("RCPT")
        envelope.rcpt_tos.append(address)
        return "250 OK"


def a_label(domain_utf8, windows_answer):
    """The A-label form that the platform's IDNA gives."""
    return windows_answer if HOST.windows else domain_utf8


class International(InteropCase):
    """Non-ASCII domains become A-labels for every server; a mailbox that is
    not ASCII arrives where the server offers SMTPUTF8 (this sink), read back
    by Python's email package (policy=default, which reads UTF-8 headers)."""
    handler_class = CommandRecorder
    smtputf8 = True

    def test_international_domains_arrive_as_a_labels(self):
        # Under Wine the 8-bit host passes Windows-1252: a Latin domain only.
        cases = [("bo@bücher.example", "bo@xn--bcher-kva.example"),
                 ("Cy <cy@BÜCHER.example>", "cy@xn--bcher-kva.example"),
                 ("dee@straße.de", a_label("dee@xn--strae-oqa.de", "dee@strasse.de")),
                 ("eve@日本語.jp", "eve@xn--wgv71a119e.jp")]
        cases = [c for c in cases if host_can_pass(c[0])]
        for server in (self.sink, Sink(os.path.join(self.root, "Maildir-plain"))):
            with self.subTest(smtputf8=server is self.sink):
                if server is not self.sink:
                    server.start()
                    self.addCleanup(server.stop)
                before = len(server.deliveries())
                done = self.quor_send("--message", "x", "--cc", cases[1][0], "--bcc", cases[2][0],
                                      "--from", "Ann <ann@bücher.example>", "--to",
                                      ";".join(c[0] for c in cases[:1] + cases[3:]),
                                      server=server.address)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(len(server.deliveries()), before + 1)
                got = Delivery(*server.deliveries()[-1])
                self.assertEqual(got.envelope["mail_from"], "ann@xn--bcher-kva.example")
                self.assertEqual(got.envelope["rcpt_tos"],
                                 [cases[0][1]] + [c[1] for c in cases[3:]] +
                                 [cases[1][1], cases[2][1]])
                self.assertTrue(got.raw_header.isascii(), got.raw_header)
                m = got.message
                self.assertEqual([a.addr_spec for a in m["From"].addresses],
                                 ["ann@xn--bcher-kva.example"])
                self.assertEqual([a.addr_spec for a in m["To"].addresses],
                                 [cases[0][1]] + [c[1] for c in cases[3:]])
                self.assertEqual([(a.display_name, a.addr_spec) for a in m["Cc"].addresses],
                                 [("Cy", cases[1][1])])

    def send_international(self, server):
        return self.quor_send("--from", "Jörg <jörg@example.test>", "--to",
                              "zoë@bücher.example;bo@b.test", "--subject", "Grüße",
                              "--message", "Hallo", server=server.address)

    def test_a_mailbox_that_is_not_ascii_arrives_with_smtputf8(self):
        before = len(self.sink.deliveries())
        done = self.send_international(self.sink)
        self.assertEqual((done.returncode, done.stdout),
                         (0, "0: the message was accepted by the server\n"), done.stderr)
        envelope, raw = self.sink.deliveries()[before]
        self.assertEqual(envelope["mail_from"], "jörg@example.test")
        self.assertEqual(envelope["rcpt_tos"], ["zoë@xn--bcher-kva.example", "bo@b.test"])
        # A reader of RFC 6532 mail takes the header as UTF-8.
        m = email.message_from_string(raw.decode("utf-8"), policy=email.policy.SMTPUTF8)
        self.assertEqual([(a.display_name, a.addr_spec) for a in m["From"].addresses],
                         [("Jörg", "jörg@example.test")])
        self.assertEqual([a.addr_spec for a in m["To"].addresses],
                         ["zoë@xn--bcher-kva.example", "bo@b.test"])
        self.assertEqual(m["Subject"], "Grüße")
        # Addresses in UTF-8 (RFC 6532); the name and subject as encoded words.
        head = raw.partition(b"\r\n\r\n")[0]
        self.assertIn("<jörg@example.test>".encode(), head)
        self.assertIn(b"From: =?", head)
        self.assertIn(b"Subject: =?", head)
        self.assertEqual(self.sink.handler.commands[-4:], ["EHLO", "MAIL", "RCPT", "RCPT"])

    def test_without_smtputf8_the_call_fails_before_mail(self):
        plain = Sink(os.path.join(self.root, "Maildir-no-smtputf8"),
                     handler_class=CommandRecorder).start()
        self.addCleanup(plain.stop)
        done = self.send_international(plain)
        # The mail cannot be carried by this server: refused content, for good.
        self.assertEqual((done.returncode, done.stdout),
                         (65, "-10: sending the message failed: the server refused it or a "
                              "recipient, or the session broke off\n"), done.stderr)
        status = done.stderr.splitlines()[-1]
        self.assertTrue(status.startswith("quor-send: not sent: 553 5.6.7 The address <") and
                        status.endswith("> is not ASCII and the server does not offer SMTPUTF8"),
                        status)
        self.assertEqual(plain.deliveries(), [])
        self.assertEqual(plain.handler.commands, ["EHLO"])  # nothing of the mail
        if not HOST.windows:
            texts = [e["text"] for e in self.event_log()]
            self.assertEqual(texts, [
                "CSMTPConnection::MessageSend: Address ('jörg@example.test') is not ASCII, and "
                "the SMTP server does not offer SMTPUTF8.",
                f"Failed to send message via SMTP Server ('{plain.address}')."])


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
                                 (67, "-10: sending the message failed: the server refused it "
                                      "or a recipient, or the session broke off\n"))
                self.assertEqual(done.stderr.splitlines()[-1],
                                 "quor-send: not sent: 550 5.1.1 No such mailbox")
                self.assertEqual(len(self.sink.deliveries()), before, "a message was delivered")
                if not HOST.windows:
                    event = self.last_event()
                    self.assertEqual(event["event_id"], -10)
                    self.assertEqual(event["text"],
                                     f"Failed to send message via SMTP Server ('{self.sink.address}').")
                    os.remove(self.events)

    def test_verbose_prints_the_entries_innermost_first(self):
        # On Windows (under Wine, which keeps no event log to read back) the
        # library echoes each entry itself; on Linux too, beside the log file.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]  # bound, never listening: connections are refused
            done = self.quor_send("-v", "--from", "ann@a.test", "--to", "bo@b.test",
                                  server=f"127.0.0.1:{port}")
            quiet = self.quor_send("--from", "ann@a.test", "--to", "bo@b.test",
                                   server=f"127.0.0.1:{port}")
        # A refused connection may pass later: 75, and the status line last.
        self.assertEqual(done.returncode, 75, done.stderr)
        self.assertEqual(done.stderr.splitlines()[-1], "quor-send: not sent: 421 4.4.1 Connection refused")
        entry = re.compile(r"QUOR_SMTP\[(\d+)\]: (error|warning|success) (-?\d+): (.*)")
        lines = [entry.fullmatch(line) for line in done.stderr.splitlines()
                 if line.startswith("QUOR_SMTP[")]
        self.assertGreaterEqual(len(lines), 2, done.stderr)
        self.assertTrue(all(lines), done.stderr)
        self.assertEqual(len({m.group(1) for m in lines}), 1, "one process")
        # The causes first, from the socket up; the call's own entry last.
        self.assertEqual([m.group(3) for m in lines], ["0"] * (len(lines) - 1) + ["-9"])
        self.assertTrue(lines[0].group(4).startswith("CSMTPSocket::Connect: "), lines[0].group(4))
        self.assertEqual(lines[-1].group(4), f"Failed to connect to SMTP Server ('127.0.0.1:{port}').")
        if not HOST.windows:
            self.assertEqual([m.group(4) for m in lines], [e["text"] for e in self.event_log()])
        self.assertNotIn("QUOR_SMTP[", quiet.stderr)
        self.assertEqual(quiet.returncode, 75)

        # A success entry of many lines is one line, its line ends shown.
        done = self.quor_send("-v", "--log-success", "--from", "ann@a.test", "--to", "bo@b.test",
                              "--subject", "shown")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = [line for line in done.stderr.splitlines() if line.startswith("QUOR_SMTP[")]
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertRegex(lines[0], r"^QUOR_SMTP\[\d+\]: success 0: QUOR_SendMail: Successfully "
                                   r"sent message\.\\r\\nMessage Header:\\r\\n.*\\r\\nSubject: shown"
                                   r"\\r\\n")

    def test_no_server_listening(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]  # bound, never listening: connections are refused
            done = self.quor_send("--from", "ann@a.test", "--to", "bo@b.test",
                                  "--query-results", "x", "--attach-query-results",
                                  server=f"127.0.0.1:{port}")
        self.assertEqual((done.returncode, done.stdout),
                         (75, "-9: no session with the SMTP server: connecting, the greeting, "
                              "TLS, the netrc file or the login failed\n"))
        self.assertEqual(done.stderr, "quor-send: not sent: 421 4.4.1 Connection refused\n")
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
