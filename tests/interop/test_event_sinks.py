#!/usr/bin/python3
"""The Linux event log as a machine without journald sees it, through
quor-send and the real library, each run in a private mount namespace
(unshare -m) that touches nothing outside it:

  - no journald and no /dev/log (a container, a minimal VM): a tmpfs over
    /run/systemd/journal and a /dev of its own without "log";
  - a real rsyslogd of the test's own, with its own config, pid file and
    output file, listening on that namespace's /dev/log: `grep QUOR_SMTP`
    finds every line of a multi-line entry, each with its event id;
  - a QUOR_SMTP_EVENT_LOG that cannot be written, beside either of them.

Root only (mount namespaces); the network is the machine's, on loopback.

usage: test_event_sinks.py --quor-send PATH --library PATH [--wide]
       test_event_sinks.py --inside MODE DIR PLAN RESULTS   (in the namespace)
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness  # noqa: E402

# The device nodes a program needs, bound from the machine's /dev into the
# namespace's own.
DEVICES = ["null", "zero", "full", "random", "urandom", "tty"]

RSYSLOG_CONF = """\
global(workDirectory="{dir}/rsyslog-work")
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
*.* action(type="omfile" file="{dir}/syslog.out" template="RSYSLOG_TraditionalFileFormat")
"""


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def private_dev(work):
    """A /dev of the namespace's own, without /dev/log."""
    old = os.path.join(work, "machine-dev")
    os.mkdir(old)
    mount("--rbind", "/dev", old)
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/dev")
    for name in DEVICES:
        if os.path.exists(os.path.join(old, name)):
            open(os.path.join("/dev", name), "w").close()
            mount("--bind", os.path.join(old, name), os.path.join("/dev", name))
    os.symlink("/proc/self/fd", "/dev/fd")


def inside(mode, work, plan_file, results_file):
    """Runs in the new mount namespace: hides the machine's log sockets,
    starts rsyslogd when asked, runs the planned commands."""
    mount("--make-rprivate", "/")
    if os.path.isdir("/run/systemd/journal"):
        mount("-t", "tmpfs", "tmpfs", "/run/systemd/journal")
    private_dev(work)
    daemon = None
    if mode == "rsyslog":
        conf = os.path.join(work, "rsyslog.conf")
        os.mkdir(os.path.join(work, "rsyslog-work"))
        with open(conf, "w") as f:
            f.write(RSYSLOG_CONF.format(dir=work))
        daemon = subprocess.Popen(["rsyslogd", "-n", "-f", conf,
                                   "-i", os.path.join(work, "rsyslogd.pid")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists("/dev/log") and time.monotonic() < deadline:
            time.sleep(0.05)
    with open(plan_file) as f:
        plan = json.load(f)
    results = []
    for step in plan:
        env = {k: v for k, v in os.environ.items() if k != "QUOR_SMTP_EVENT_LOG"}
        env.update(step.get("env", {}))
        done = subprocess.run(step["argv"], capture_output=True, env=env, timeout=120)
        results.append({"status": done.returncode, "stdout": done.stdout.decode(),
                        "stderr": done.stderr.decode()})
    if daemon:
        time.sleep(0.5)  # rsyslog writes what it has received, then stops
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=30)
    with open(results_file, "w") as f:
        json.dump(results, f)


class OneShotServer:
    """Answers every connection with `greeting` and ends its side of it: the
    client's QUIT finds the close at once. It reads until the client closes."""

    def __init__(self, greeting):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.greeting = greeting
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.sendall(self.greeting)
                conn.shutdown(socket.SHUT_WR)
                conn.settimeout(30)
                try:
                    while conn.recv(4096):
                        pass
                except OSError:
                    pass

    def close(self):
        self.sock.close()


def refused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s, s.getsockname()[1]  # bound, never listening


ENTRY = re.compile(r"QUOR_SMTP\[(\d+)\]: (error|warning|success|information) (-?\d+): (.*)")


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "mount namespaces need root")
class EventSinks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quor-sinks-")
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, server, env=None):
        argv = [CONFIG.quor_send, "--library", CONFIG.library, "--server", server,
                "--from", "ann@example.test", "--to", "bo@example.test"]
        if CONFIG.wide:
            argv.append("--wide")
        return {"argv": argv, "env": env or {}}

    def run_inside(self, mode, plan):
        plan_file = os.path.join(self.dir, "plan.json")
        results_file = os.path.join(self.dir, "results.json")
        with open(plan_file, "w") as f:
            json.dump(plan, f)
        done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                               os.path.abspath(__file__), "--inside", mode, self.dir, plan_file,
                               results_file], capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(results_file) as f:
            return json.load(f)

    def entries(self, stderr):
        """The entries on standard error: every line but quor-send's own
        status line, which comes last."""
        lines = stderr.splitlines()
        if lines and lines[-1].startswith("quor-send: not sent: "):
            lines.pop()
        return [ENTRY.fullmatch(line) for line in lines]

    def test_standard_error_takes_the_entries_without_journald_or_syslog(self):
        holder, port = refused_port()
        with holder:
            missing = os.path.join(self.dir, "no-such-folder", "events.jsonl")
            result, fallen = self.run_inside("none", [
                self.send(f"127.0.0.1:{port}"),
                self.send(f"127.0.0.1:{port}", env={"QUOR_SMTP_EVENT_LOG": missing})])
        # Every entry, one line each, the call's own (-9) last; then the
        # status (a refused connection may pass: 75).
        self.assertEqual(result["status"], 75, result)
        self.assertTrue(result["stderr"].endswith("\nquor-send: not sent: 421 4.4.1 Connection "
                                                  "refused\n"), result["stderr"])
        lines = self.entries(result["stderr"])
        self.assertTrue(lines and all(lines), result["stderr"])
        self.assertEqual([m.group(3) for m in lines], ["0"] * (len(lines) - 1) + ["-9"])
        self.assertEqual(lines[-1].group(4), f"Failed to connect to SMTP Server ('127.0.0.1:{port}').")
        # The log file that cannot be written: one warning naming it, then
        # the same entries.
        self.assertEqual(fallen["status"], 75, fallen)
        warning, *rest = fallen["stderr"].splitlines()[:-1]
        self.assertRegex(warning, r"^QUOR_SMTP\[\d+\]: warning 0: QUOR_SMTP_EVENT_LOG names a file "
                         r"that cannot be written \('" + re.escape(missing) +
                         r"'\): No such file or directory \(2\)\. ")
        self.assertEqual([ENTRY.fullmatch(line).group(4) for line in rest],
                         [m.group(4) for m in lines])

    def test_rsyslog_shows_every_line_of_an_entry_with_its_event_id(self):
        server = OneShotServer(b"554-first line\r\n554 second line\r\n")
        try:
            missing = os.path.join(self.dir, "no-such-folder", "events.jsonl")
            results = self.run_inside("rsyslog", [
                self.send(f"127.0.0.1:{server.port}"),
                self.send(f"127.0.0.1:{server.port}", env={"QUOR_SMTP_EVENT_LOG": missing})])
        finally:
            server.close()
        for result in results:
            self.assertEqual(result["status"], 69, result)
            # No entry falls through to standard error: only the status line is there.
            self.assertEqual(result["stderr"], "quor-send: not sent: 554 5.0.0 second line\n")
        with open(os.path.join(self.dir, "syslog.out"), encoding="utf-8") as f:
            found = subprocess.run(["grep", "QUOR_SMTP"], stdin=f, capture_output=True,
                                   text=True).stdout.splitlines()
        # Each line: "<time> <host> QUOR_SMTP[pid]: error 0: ..." with no
        # escaped line end in it.
        lines = [re.search(r" QUOR_SMTP\[(\d+)\]: (\w+) (-?\d+): (.*)$", line) for line in found]
        self.assertTrue(lines and all(lines), found)
        self.assertFalse([line for line in found if "#015" in line or "#012" in line], found)
        texts = [(m.group(3), m.group(4)) for m in lines]
        # The greeting's three lines, each with the event id.
        start = texts.index(("0", "CSMTPConnection::ReadResponse: Expected response (220) does "
                                  "not match received response (554)."))
        self.assertEqual(texts[start + 1:start + 3],
                         [("0", "Last command response: '554-first line"),
                          ("0", "554 second line'")])
        calls = [m.group(1) for m in lines]
        first = [t for t, pid in zip(texts, calls) if pid == calls[0]]
        second = [t for t, pid in zip(texts, calls) if pid != calls[0]]
        self.assertEqual(first[-1], ("-9", f"Failed to connect to SMTP Server "
                                           f"('127.0.0.1:{server.port}')."))
        # The second call's file could not be written: one warning, then the
        # same entries in syslog.
        self.assertEqual(second[0][0], "0")
        self.assertTrue(second[0][1].startswith(f"QUOR_SMTP_EVENT_LOG names a file that cannot be "
                                                f"written ('{missing}')"), second[0])
        self.assertEqual(second[1:], first)


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--wide", action="store_true")


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--inside":
        inside(*sys.argv[2:])
        sys.exit(0)
    CONFIG, argv = harness.main(configure)
    sys.exit(harness.run_tests(argv))
