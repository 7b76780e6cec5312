#!/usr/bin/python3
"""quor-send --register-event-source and --unregister-event-source.

Under Wine: the values New-EventLog writes appear under the source's key of
the Application log in the test prefix (EventMessageFile: the full path of
the chosen DLL; TypesSupported: 7) and go again; a library without a message
table is refused and nothing is written. Natively: both flags say that they
are for Windows and fail. The library itself never writes the registry."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

CONFIG = None
HOST = None
KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\QUOR_SMTP"


class EventSourceCase(unittest.TestCase):
    def quor_send(self, *args):
        return HOST.run(CONFIG.quor_send, list(args))

    def registry(self):
        """The source's values as {name: (type, data)}, or None without its key."""
        done = HOST.run("reg", ["query", KEY])
        if done.returncode != 0:
            return None
        return {name: (kind, data) for name, kind, data in
                re.findall(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", done.stdout, re.MULTILINE)}


class OnWindows(EventSourceCase):
    def setUp(self):
        if not HOST.windows:
            self.skipTest("Windows only")
        self.quor_send("--unregister-event-source")

    def tearDown(self):
        self.quor_send("--unregister-event-source")

    def test_register_writes_the_values_and_unregister_removes_them(self):
        cases = [
            ("default 8-bit build beside the program", [], CONFIG.library_a),
            ("--wide", ["--wide"], CONFIG.library_u),
            ("--library", ["--library", HOST.path(CONFIG.library_u)], CONFIG.library_u),
        ]
        for name, flags, library in cases:
            with self.subTest(case=name):
                self.assertIsNone(self.registry())
                done = self.quor_send("--register-event-source", *flags)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("registered the event source QUOR_SMTP", done.stdout)
                values = self.registry()
                self.assertEqual(values, {
                    "EventMessageFile": ("REG_EXPAND_SZ", HOST.path(library)),
                    "TypesSupported": ("REG_DWORD", "0x7")})
                done = self.quor_send("--unregister-event-source")
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("unregistered", done.stdout)
                self.assertIsNone(self.registry())
        # Removing what is not there is no failure.
        done = self.quor_send("--unregister-event-source")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("was not registered", done.stdout)

    def test_a_library_without_a_message_table_is_refused(self):
        done = self.quor_send("--register-event-source", "--library", HOST.path(CONFIG.quor_send))
        self.assertEqual(done.returncode, 73)
        self.assertIn("has no message table", done.stderr)
        self.assertIsNone(self.registry())

    def test_a_library_that_does_not_load_is_reported(self):
        done = self.quor_send("--register-event-source", "--library",
                              HOST.path(os.path.join(os.path.dirname(CONFIG.quor_send), "none.dll")))
        self.assertEqual(done.returncode, 72)
        self.assertIn("cannot load the library", done.stderr)
        self.assertIsNone(self.registry())


class Everywhere(EventSourceCase):
    def test_both_flags_at_once_are_a_bad_command_line(self):
        done = self.quor_send("--register-event-source", "--unregister-event-source")
        self.assertEqual(done.returncode, 64)
        self.assertIn("exclude each other", done.stderr)

    def test_not_on_windows(self):
        if HOST.windows:
            self.skipTest("not on Windows")
        for flag in ("--register-event-source", "--unregister-event-source"):
            with self.subTest(flag=flag):
                done = self.quor_send(flag)
                self.assertEqual(done.returncode, 73)
                self.assertIn("registered on Windows only", done.stderr)


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--library-a", required=True, help="the 8-bit library beside quor-send")
    parser.add_argument("--library-u", required=True, help="the 16-bit library beside quor-send")


if __name__ == "__main__":
    CONFIG, argv = harness.main(configure)
    HOST = harness.Host(CONFIG.emulator)
    sys.exit(harness.run_tests(argv))
