"""Shared by the Python test drivers: how to run a program of the build under
test (natively, or a Windows program under Wine), and the paths it sees."""

import argparse
import os
import subprocess
import sys
import unittest


class Host:
    """Runs the build's programs; `emulator` is Wine for a Windows build."""

    def __init__(self, emulator=None):
        # The build's emulator (cmake/wine-run, which also says why Wine runs
        # with address-space randomisation off).
        self.emulator = emulator or None

    @property
    def windows(self):
        return self.emulator is not None

    def path(self, path):
        """`path` as the program sees it: Wine maps the Unix root to Z:."""
        path = os.path.abspath(path)
        return "Z:" + path.replace("/", "\\") if self.windows else path

    def env(self, extra=None):
        env = dict(os.environ)
        if self.windows:
            env.setdefault("WINEDEBUG", "-all")
            # Wine picks the ANSI code page from the locale: Windows-1252.
            env["LC_ALL"] = "C.UTF-8"
        env.update(extra or {})
        return env

    def run(self, program, args, env=None, input=None, timeout=120, cwd=None):
        """Runs `program` with `args`; stdout and stderr as text with "\\n" line ends."""
        command = ([self.emulator] if self.windows else []) + [program] + list(args)
        done = subprocess.run(command, input=input, capture_output=True, env=self.env(env),
                              timeout=timeout, cwd=cwd)
        done.stdout = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        done.stderr = done.stderr.decode("utf-8", "replace").replace("\r\n", "\n")
        return done


def main(configure):
    """Parses the driver's own flags (given to `configure`), then runs unittest
    with whatever is left (test names, -v, -k PATTERN)."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--emulator", default="")
    configure(parser)
    args, rest = parser.parse_known_args()
    return args, [sys.argv[0]] + rest


def run_tests(argv):
    program = unittest.main(module="__main__", argv=argv, exit=False, verbosity=2)
    result = program.result
    # A run that selected nothing has tested nothing: that is a failure.
    if result.testsRun == 0:
        print("no test ran", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1
