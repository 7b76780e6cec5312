#!/usr/bin/python3
"""What a host keeps after loading a library DLL, sending one mail and freeing
it, again and again (Windows builds, under Wine): tests/e2e/load_cycles.c
counts the committed private memory and the TLS indexes left behind per
cycle, for each build and for the control, probe_socket.dll (the same system
DLLs, one plain socket per call, no code of the library).

The library must leave no more than the control does, within a margin far
below what a leak per load amounts to: libstdc++'s emergency exception pool
alone was 71 KiB on x64 and 19 KiB on x86 each round, and a TLS index per
load ends the process after about a thousand loads, on either width.

  test_load_cycles.py --emulator WINE --cycles-program load_cycles.exe
                      --control probe_socket.dll --library-a A.dll --library-u U.dll
                      --bits 64|32
"""
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "interop"))
import harness  # noqa: E402
from sink import Sink  # noqa: E402

CONFIG = None
HOST = None
SINK = None
CYCLES = 60
# KiB per cycle above the control's: one heap extension of Wine's spread over
# the cycles stays well below, a leaked pool well above.
MARGIN_KIB = 8.0
RESULT = re.compile(r"committed private (-?[\d.]+) KiB per cycle; TLS indexes (-?[\d.]+) per cycle")


def measure(mode, library):
    done = HOST.run(CONFIG.cycles_program, [mode, HOST.path(library), SINK.address, str(CYCLES)],
                    timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"load_cycles {mode} {library}: {done.returncode}\n{done.stderr}")
    match = RESULT.search(done.stdout)
    if not match:
        raise AssertionError(f"no figures in {done.stdout!r}")
    print(done.stdout.strip(), file=sys.stderr)
    return float(match.group(1)), float(match.group(2))


class LoadSendFree(unittest.TestCase):
    def test_each_build_keeps_no_more_than_the_control(self):
        control_kib, control_tls = measure("probe", CONFIG.control)
        for mode, library in (("quor", CONFIG.library_a), ("quor_u", CONFIG.library_u)):
            with self.subTest(library=os.path.basename(library)):
                before = len(SINK.deliveries())
                kib, tls = measure(mode, library)
                # Ten warm-up rounds and the measured ones, each a whole mail.
                self.assertEqual(len(SINK.deliveries()) - before, CYCLES + 10)
                self.assertLess(kib, control_kib + MARGIN_KIB,
                                f"{kib} KiB per cycle, the control {control_kib}")
                # Both widths: the posix thread model's runtime took one
                # index per load on x86 (winpthreads, at the DWARF unwinder's
                # frame registration) and never gave it back.
                self.assertEqual(tls, control_tls, "TLS indexes left per cycle")


def configure(parser):
    parser.add_argument("--cycles-program", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--library-a", required=True)
    parser.add_argument("--library-u", required=True)
    parser.add_argument("--bits", type=int, choices=(32, 64), required=True)


if __name__ == "__main__":
    CONFIG, argv = harness.main(configure)
    HOST = harness.Host(CONFIG.emulator)
    root = tempfile.mkdtemp(prefix="quor-load-cycles-")
    SINK = Sink(os.path.join(root, "Maildir")).start()
    try:
        status = harness.run_tests(argv)
    finally:
        SINK.stop()
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(status)
