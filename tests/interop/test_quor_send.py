#!/usr/bin/python3
"""quor-send's command line: what reaches each parameter of QuorSendMail, the
printed result, the exit status, and the errors that stop it before any call.

The library is replaced by a stand-in with the same export that records each
call (fixtures/recording_library.c), so every argument can be checked code
unit by code unit, in both text widths, natively and under Wine."""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CONFIG = None
HOST = None

TEXT_FIELDS = ["server", "from", "to", "subject", "message", "query_results", "attachment",
               "cc", "bcc"]


def decode(record):
    """The recorded call with texts as bytes (8-bit build) or str (16-bit build)."""
    out = {"attach_query_results": record["attach_query_results"],
           "log_success": record["log_success"]}
    for field in TEXT_FIELDS:
        units = record[field]
        if units is None:
            out[field] = None
        elif record["unit_size"] == 1:
            out[field] = bytes(units)
        else:
            raw = b"".join(u.to_bytes(2, "little") for u in units)
            out[field] = raw.decode("utf-16-le", "surrogatepass")
    return out


class QuorSendCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quor-send-")
        self.record = os.path.join(self.dir, "calls.jsonl")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, content):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def send(self, *args, wide=False, result=None, stdin=None, library="recording",
             program=None, cwd=None, required=True):
        argv = []
        if library == "recording":
            lib = CONFIG.recording_u if wide else CONFIG.recording_a
            argv += ["--library", HOST.path(lib)]
        elif library is not None:
            argv += ["--library", library]
        if wide:
            argv.append("--wide")
        # The three flags the call needs, where a test does not name them.
        if required:
            for flag in ("--server", "--from", "--to"):
                if not any(a == flag or a.startswith(flag + "=") for a in args):
                    argv += [flag, flag[2:] + "@x.test"]
        env = {"QUOR_RECORD_FILE": HOST.path(self.record)}
        if result is not None:
            env["QUOR_RECORD_RESULT"] = str(result)
        return HOST.run(program or CONFIG.quor_send, argv + list(args), env=env, input=stdin,
                        cwd=cwd)

    def reset_calls(self):
        if os.path.exists(self.record):
            os.remove(self.record)

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [decode(json.loads(line)) for line in f]

    def one_call(self, done):
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = self.calls()
        self.assertEqual(len(calls), 1)
        return calls[0]


class ArgumentsReachTheCall(QuorSendCase):
    def expected(self, wide, **texts):
        text = (lambda s: s) if wide else (lambda s: s.encode())
        call = {field: None for field in TEXT_FIELDS}
        call.update({k: text(v) for k, v in texts.items()})
        call.setdefault("attach_query_results", 0)
        call.setdefault("log_success", 0)
        return call

    def test_each_flag_fills_its_own_parameter(self):
        attachment = self.file("report.bin", b"\x00\x01")
        for wide in (False, True):
            with self.subTest(wide=wide):
                self.reset_calls()
                call = self.one_call(self.send(
                    "--server", "mail.test:2525", "--from", "Ann <ann@a.test>",
                    "--to", "bo@b.test", "--subject", "Subj", "--message", "Body",
                    "--query-results", "QR", "--attach", HOST.path(attachment),
                    "--cc", "cy@c.test", "--bcc", "dee@d.test",
                    "--attach-query-results", "--log-success", wide=wide))
                expected = self.expected(
                    wide, server="mail.test:2525", **{"from": "Ann <ann@a.test>"},
                    to="bo@b.test", subject="Subj", message="Body", query_results="QR",
                    attachment=HOST.path(attachment), cc="cy@c.test", bcc="dee@d.test")
                expected.update(attach_query_results=1, log_success=1)
                self.assertEqual(call, expected)

    def test_left_out_flags_are_null_and_empty_values_are_empty(self):
        # The library tells null from empty (an empty Cc is an error, a null one
        # is none), so quor-send must keep them apart.
        call = self.one_call(self.send("--server=s", "--from", "f", "--to", "", "--cc="))
        self.assertEqual(call, self.expected(False, server="s", to="", cc="", **{"from": "f"}))

    def test_repeated_recipient_flags_are_joined_with_semicolons(self):
        call = self.one_call(self.send("--to", "a@x", "--to", "b@x;c@x", "--cc", "d@x",
                                       "--bcc", "e@x", "--cc", "f@x"))
        self.assertEqual((call["to"], call["cc"], call["bcc"]), (b"a@x;b@x;c@x", b"d@x;f@x", b"e@x"))

    def test_values_that_look_like_flags_are_values(self):
        call = self.one_call(self.send("--server", "s", "--from", "f", "--to", "t",
                                       "--subject", "--to", "--message", "-"))
        self.assertEqual((call["subject"], call["message"], call["to"]), (b"--to", b"-", b"t"))

    def test_text_files_and_standard_input_arrive_byte_for_byte(self):
        body = b"line one\r\n.leading dot\nlone LF\r\n\r\ntrailing spaces  \n"
        results = b"a;b\r\n1;2\r\n"
        body_file = self.file("body.txt", body)
        results_file = self.file("results.txt", results)
        cases = [
            (["--message-file", HOST.path(body_file), "--query-results-file",
              HOST.path(results_file)], None),
            (["--message-file", "-", "--query-results-file", HOST.path(results_file)], body),
            (["--message-file", HOST.path(body_file), "--query-results-file", "-"], results),
        ]
        for args, stdin in cases:
            with self.subTest(args=args):
                self.reset_calls()
                call = self.one_call(self.send(*args, stdin=stdin))
                self.assertEqual((call["message"], call["query_results"]), (body, results))

    def test_empty_file_is_an_empty_text(self):
        empty = self.file("empty.txt", b"")
        call = self.one_call(self.send("--message-file", HOST.path(empty)))
        self.assertEqual(call["message"], b"")

    def test_utf8_becomes_utf16_for_the_wide_build(self):
        text = "Grüße, Łódź, 日本, 😀"  # BMP and a surrogate pair
        body_file = self.file("body.txt", ("Zeile\r\n" + text).encode())
        call = self.one_call(self.send("--subject", text, "--message-file",
                                       HOST.path(body_file), wide=True))
        self.assertEqual(call["subject"], text)
        self.assertEqual(call["message"], "Zeile\r\n" + text)

    def test_8bit_build_receives_the_system_text(self):
        if HOST.windows:
            # The 8-bit build of a Windows library takes text in the ANSI code
            # page (Windows-1252 in the locale the runs pin); what it lacks is
            # refused rather than sent as "?".
            call = self.one_call(self.send("--subject", "Grüße"))
            self.assertEqual(call["subject"], "Grüße".encode("cp1252"))
            self.reset_calls()
            done = self.send("--subject", "Łódź")
            self.assertEqual(done.returncode, 65)
            self.assertIn("--subject holds characters that the system code page cannot",
                          done.stderr)
            self.assertEqual(self.calls(), [])
        else:
            call = self.one_call(self.send("--subject", "Grüße"))
            self.assertEqual(call["subject"], "Grüße".encode())
        # File contents go to the 8-bit build unchanged, whatever their encoding.
        latin1 = self.file("latin1.txt", "Grüße\r\n".encode("latin-1"))
        self.reset_calls()
        call = self.one_call(self.send("--message-file", HOST.path(latin1)))
        self.assertEqual(call["message"], "Grüße\r\n".encode("latin-1"))


class ResultAndExitStatus(QuorSendCase):
    def test_result_is_printed_with_its_meaning_and_its_own_exit_status(self):
        # The stand-in has no QuorLastStatus: -9 and -10 exit as they did
        # before there was one.
        table = [
            (0, "0: the message was accepted by the server", 0),
            (-2, "-2: the server, the sender or the To recipients are missing or empty", 64),
            (-3, "-3: the sender could not be parsed or is empty, or To yields no recipient", 65),
            (-5, "-5: Cc yields no recipient", 65),
            (-6, "-6: Bcc yields no recipient", 65),
            (-7, "-7: the file attachment failed to load or to be added", 66),
            (-8, "-8: a step of the query-results temporary file failed", 73),
            (-9, "-9: no session with the SMTP server: connecting, the greeting, TLS, the netrc "
                 "file or the login failed", 69),
            (-10, "-10: sending the message failed: the server refused it or a recipient, or "
                  "the session broke off", 75),
            (-12, "-12: the library ran out of memory", 70),
            (-4, "-4: unknown result code", 70),
            (7, "7: unknown result code", 70),
        ]
        for code, line, status in table:
            for wide in (False, True):
                with self.subTest(code=code, wide=wide):
                    done = self.send("--server", "s", wide=wide, result=code)
                    self.assertEqual((done.stdout, done.returncode), (line + "\n", status),
                                     done.stderr)

    def test_help_lists_each_exit_status_once(self):
        done = self.send("--help", library=None)
        section = done.stdout.split("Exit status:\n", 1)[1].split("\n\n", 1)[0]
        statuses = [int(line.split()[0]) for line in section.splitlines()
                    if line[:5].strip().isdigit()]
        self.assertEqual(statuses, [0, 64, 65, 66, 67, 68, 69, 70, 72, 73, 75, 77])
        for code in (-2, -3, -5, -6, -7, -8, -9, -10, -12):
            self.assertIn(f"{code}", section)


class ErrorsBeforeAnyCall(QuorSendCase):
    def test_bad_command_lines_and_unreadable_files(self):
        # (not "nul.txt": Windows opens that name as its null device)
        nul_file = self.file("zero-byte.txt", b"before\x00after")
        bad_utf8 = self.file("bad.txt", b"caf\xe9")
        missing = os.path.join(self.dir, "missing.txt")
        table = [
            # (arguments, wide, expected text in the error[, exit status: 64])
            (["--attach", HOST.path(missing)], False, "--attach: cannot open", 66),
            (["--attach", HOST.path(self.dir)], False, "--attach: cannot read", 66),
            (["--message-file", HOST.path(missing)], False, "--message-file: cannot open", 66),
            (["--query-results-file", HOST.path(missing)], True, "--query-results-file: cannot open",
             66),
            (["--message-file", HOST.path(nul_file)], False, "holds a NUL byte at offset 6", 65),
            (["--message-file", HOST.path(bad_utf8)], True, "--message-file is not valid UTF-8",
             65),
            (["--colour"], False, "unknown flag --colour"),
            (["stray"], False, "unexpected argument 'stray'"),
            (["--server"], False, "--server needs a value"),
            (["--log-success=yes"], False, "--log-success takes no value"),
            (["--subject", "a", "--subject", "b"], False, "--subject is given more than once"),
            (["--attach", HOST.path(nul_file), "--attach", HOST.path(nul_file)], False,
             "--attach is given more than once"),
            (["--message", "a", "--message-file", HOST.path(nul_file)], False,
             "--message and --message-file"),
            (["--query-results-file", "-", "--query-results", "x"], False,
             "--query-results and --query-results-file"),
            (["--message-file", "-", "--query-results-file", "-"], False,
             "only one of --message-file and --query-results-file"),
        ]
        for args, wide, text, *status in table:
            with self.subTest(args=args, wide=wide):
                self.reset_calls()
                done = self.send("--server", "s", "--from", "f", "--to", "t", *args, wide=wide,
                                 stdin=b"")
                self.assertEqual(done.returncode, status[0] if status else 64,
                                 done.stdout + done.stderr)
                self.assertIn(text, done.stderr)
                # A bad command line ends with the hint, and nothing else does.
                hint = "Try 'quor-send --help'.\n"
                self.assertEqual(done.stderr.endswith(hint), not status, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(self.calls(), [], "the library was called")

    def test_required_flags_are_checked_before_the_library_is_loaded(self):
        # Not even loaded: a library that is not there is not noticed.
        missing = HOST.path(os.path.join(self.dir, "nowhere", "libnothing.so"))
        table = [
            ([], "missing --server, --from, --to"),
            (["--server", "s", "--to", "t"], "missing --from"),
            (["--from", "f", "--subject", "x"], "missing --server, --to"),
        ]
        for args, text in table:
            with self.subTest(args=args):
                done = self.send(*args, library=missing, required=False)
                self.assertEqual(done.returncode, 64, done.stderr)
                self.assertEqual(done.stderr, f"quor-send: {text} (--server, --from and --to are "
                                              "required)\nTry 'quor-send --help'.\n")
                self.assertEqual(done.stdout, "")

    @unittest.skipIf(os.name == "posix" and os.geteuid() == 0, "root reads every file")
    def test_file_without_read_permission(self):
        locked = self.file("locked.bin", b"x")
        os.chmod(locked, 0)
        done = self.send("--attach", HOST.path(locked))
        os.chmod(locked, stat.S_IRUSR | stat.S_IWUSR)
        self.assertEqual(done.returncode, 66)
        self.assertIn("--attach: cannot open", done.stderr)
        self.assertEqual(self.calls(), [])


class LoadingTheLibrary(QuorSendCase):
    def test_library_that_cannot_be_loaded(self):
        missing = HOST.path(os.path.join(self.dir, "nowhere", "libnothing.so"))
        done = self.send("--server", "s", library=missing)
        self.assertEqual(done.returncode, 72)
        self.assertIn("cannot load the library", done.stderr)
        self.assertIn("libnothing.so", done.stderr)

    def test_library_without_the_export(self):
        done = self.send("--server", "s", library=HOST.path(CONFIG.no_export))
        self.assertEqual(done.returncode, 72)
        self.assertIn("has no QuorSendMail", done.stderr)

    def test_default_search_looks_next_to_the_program(self):
        # A copy of the program with stand-ins under the libraries' own names
        # beside it: each build is found without --library.
        program = os.path.join(self.dir, os.path.basename(CONFIG.quor_send))
        shutil.copy2(CONFIG.quor_send, program)
        shutil.copy2(CONFIG.recording_a, os.path.join(self.dir, CONFIG.name_a))
        shutil.copy2(CONFIG.recording_u, os.path.join(self.dir, CONFIG.name_u))
        for wide in (False, True):
            with self.subTest(wide=wide):
                self.reset_calls()
                call = self.one_call(self.send("--subject", "found", wide=wide, library=None,
                                               program=program))
                self.assertEqual(call["subject"], "found" if wide else b"found")
        # Without them, the error names the places tried.
        os.remove(os.path.join(self.dir, CONFIG.name_u))
        # (Run from that folder: Windows also searches the current directory.)
        done = self.send("--subject", "x", wide=True, library=None, program=program, cwd=self.dir)
        self.assertEqual(done.returncode, 72)
        self.assertIn(CONFIG.name_u, done.stderr)


class Help(QuorSendCase):
    FLAGS = ["--server", "--from", "--to", "--subject", "--message", "--message-file",
             "--query-results", "--query-results-file", "--attach", "--cc", "--bcc",
             "--attach-query-results", "--log-success", "--wide", "--library", "--verbose",
             "--version", "--register-event-source", "--unregister-event-source", "--help"]

    def test_help_shows_every_flag_with_an_example(self):
        done = self.send("--help", library=None)
        self.assertEqual(done.returncode, 0)
        lines = done.stdout.splitlines()
        described = {line.split()[0].rstrip(",") for line in lines if line.startswith("  --")}
        self.assertEqual(described, set(self.FLAGS))
        # Examples are the deeper-indented lines that start with the flag.
        examples = " ".join(line.strip() for line in lines if line.startswith(" " * 29))
        for flag in self.FLAGS:
            with self.subTest(flag=flag):
                self.assertRegex(examples, r"(^| )" + flag + r"( |$)")
        self.assertEqual(self.calls(), [])


class ManPage(QuorSendCase):
    """The man page reads cleanly and says what --help says."""

    def section(self, text, title):
        return text.split("\n" + title + "\n", 1)[1].split("\n\n", 1)[0]

    def test_renders_without_a_warning(self):
        for command in (["groff", "-ww", "-man", "-Tutf8", "-z", CONFIG.man_page],
                        ["man", "--warnings", "-l", "-P", "cat", CONFIG.man_page]):
            with self.subTest(command=command[0]):
                done = subprocess.run(command, capture_output=True, text=True,
                                      env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_agrees_with_the_help_text(self):
        page = subprocess.run(["groff", "-man", "-Tutf8", "-P", "-cbou", CONFIG.man_page],
                              capture_output=True, text=True, check=True).stdout
        help_text = self.send("--help", library=None).stdout
        # The same exit statuses, each once.
        listed = re.findall(r"^ {7}(\d+)(?: EX_\w+)?(?:$| {2,})", page, re.MULTILINE)
        statuses = [int(line.split()[0]) for line in
                    help_text.split("Exit status:\n", 1)[1].split("\n\n", 1)[0].splitlines()
                    if line[:5].strip().isdigit()]
        self.assertEqual([int(s) for s in listed], statuses)
        # Every flag, the server forms and the variables, in both.
        flags = set(re.findall(r"^  (--[a-z-]+)", help_text, re.MULTILINE))
        for text in sorted(flags) + ["smtp+starttls://", "smtps://", "smtp://",
                                     "IPv6 literal in brackets", "NETRC", "SSL_CERT_FILE",
                                     "QUOR_SMTP_EVENT_LOG", "journald", "/dev/log",
                                     "Application log", "_netrc"]:
            with self.subTest(text=text):
                self.assertIn(text, " ".join(page.split()))
                self.assertIn(text, " ".join(help_text.split()))


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--recording-a", required=True)
    parser.add_argument("--recording-u", required=True)
    parser.add_argument("--name-a", required=True, help="file name of the 8-bit library")
    parser.add_argument("--name-u", required=True, help="file name of the 16-bit library")
    parser.add_argument("--man-page", required=True, help="tools/quor-send/quor-send.1")
    parser.add_argument("--no-export", required=True,
                        help="a loadable library without QuorSendMail")


if __name__ == "__main__":
    CONFIG, argv = harness.main(configure)
    HOST = harness.Host(CONFIG.emulator)
    sys.exit(harness.run_tests(argv))
