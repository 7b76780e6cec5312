"""A private Postfix instance (Debian's 3.7) for the interop tests: its own
main.cf and master.cf, queue, data and mail folders and log file under one
folder of the test's, smtpd listeners on free ports of 127.0.0.1, and
nothing outside that folder touched. Mail for the virtual domains
example.test and xn--bcher-kva.example goes into one Maildir; nothing is
relayed, and no DNS is asked.

Every process of the instance lives in a PID namespace of its own
(`unshare --pid --fork --kill-child`). Its first process is a shell that
starts Postfix (`postfix -c DIR start`, the master daemonised inside the
namespace) and then stays as `sleep`. That unshare dies with the test
process (PR_SET_PDEATHSIG), the first process with unshare, and with the
first process the kernel ends every other: when the test ends in any way,
even killed by CTest at its time-out, no daemon is left. The master itself
cannot stand first: it changes its credentials, which clears the death
signal. `postfix stop` is never used: it signals the pid in the master's
pid file, the namespace's own.

Postfix's master runs as root only."""

import ctypes
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import time

from sink import free_port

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
virtual_mailbox_domains = example.test, xn--bcher-kva.example
virtual_mailbox_base = {dir}/mail
virtual_mailbox_maps = static:Maildir/
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
"""

# Only the services that receiving and delivering use, none chrooted; the
# listeners come first.
MASTER_CF_SERVICES = """\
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
tlsmgr    unix  - - n 1000? 1 tlsmgr
postlog   unix-dgram n - n - 1 postlogd
"""

# The queue's folders where a message waits (the Maildir has the delivered).
QUEUES = ["maildrop", "incoming", "active", "deferred", "hold", "corrupt"]

PR_SET_PDEATHSIG = 1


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


def unavailable():
    """Why no instance can run here (Postfix's master runs as root only, and
    Postfix may be missing), or None."""
    if os.geteuid() != 0:
        return f"Postfix's master runs as root only, and this test runs as uid {os.geteuid()}"
    if not shutil.which("postfix", path=os.environ.get("PATH", "") + ":/usr/sbin"):
        return ("Postfix is not installed (scripts/ensure-packages.sh leaves it out where "
                "another mail system is installed)")
    return None


def die_with_parent(parent):
    """Runs in the child before it execs unshare: SIGKILL when the test
    process goes, and no start at all if it is already gone."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        os._exit(126)
    if os.getppid() != parent:
        os._exit(126)


class Listener:
    """One smtpd listener: `options` are smtpd's -o overrides (a value with
    spaces is written `{ name = value }`); with `postscreen`, postscreen
    answers on the port and hands each client that passes to smtpd."""

    def __init__(self, name, options=(), postscreen=False, syslog_name=None):
        self.name = name
        self.options = list(options)
        self.postscreen = postscreen
        # Its daemons' lines in the log: "postfix/NAME/smtpd[pid]: ...".
        self.syslog_name = syslog_name or f"postfix/{name}"
        self.port = 0

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def master_cf(self):
        syslog = f"  -o syslog_name={self.syslog_name}\n"
        extra = "".join(f"  -o {o}\n" for o in self.options)
        if not self.postscreen:
            return f"127.0.0.1:{self.port} inet n - n - - smtpd\n{syslog}{extra}"
        # postscreen hands a client over to the pass service named smtpd.
        return (f"127.0.0.1:{self.port} inet n - n - 1 postscreen\n{syslog}{extra}"
                f"smtpd pass - - n - - smtpd\n{syslog}")


class Postfix:
    """A Postfix instance of its own under `root` with `listeners`;
    `main_cf` is added to main.cf."""

    def __init__(self, root, listeners, main_cf=""):
        self.dir = os.path.join(root, "postfix")
        self.config = os.path.join(self.dir, "etc")
        self.maildir = os.path.join(self.dir, "mail", "Maildir")
        self.log = os.path.join(self.dir, "postfix.log")
        self.listeners = {listener.name: listener for listener in listeners}
        if sum(listener.postscreen for listener in listeners) > 1:
            raise ValueError("one postscreen listener per instance (one smtpd pass service)")
        self.main_cf = main_cf
        self.process = None

    def __getitem__(self, name):
        return self.listeners[name]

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
            f.write(self.main_cf.format(dir=self.dir))
        # A free port can be taken by another test between free_port() and
        # the master's bind: then the start is tried again on other ports.
        for attempt in range(START_ATTEMPTS):
            for listener in self.listeners.values():
                listener.port = free_port()
            with open(os.path.join(self.config, "master.cf"), "w") as f:
                f.write("".join(listener.master_cf() for listener in self.listeners.values()))
                f.write(MASTER_CF_SERVICES)
            log_before = len(self.log_text())
            if self._start_once():
                return
            log = self.log_text()[log_before:]
            if "Address already in use" not in log or attempt + 1 == START_ATTEMPTS:
                raise RuntimeError(f"postfix start failed:\n{self.log_text()}")

    def _start_once(self):
        """Starts the instance; False when the master could not start (a
        port taken meanwhile, say). `postfix start` returns once the master
        has bound every listener, or failed to (master -w); the shell then
        says so on its standard output and stays as the namespace's first
        process (sleep), to which the daemonised master belongs."""
        output = open(os.path.join(self.dir, "master.out"), "ab")
        with output:
            self.process = subprocess.Popen(
                ["unshare", "--pid", "--fork", "--kill-child", "--", "/bin/sh", "-c",
                 'postfix -c "$1" start >&2 || exit 1; echo started; exec sleep infinity',
                 "sh", self.config],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=output,
                preexec_fn=lambda parent=os.getpid(): die_with_parent(parent))
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT_SECONDS)
        started = ready and self.process.stdout.readline() == b"started\n"
        self.process.stdout.close()
        if not started:
            self._end()
            return False
        for listener in self.listeners.values():
            wait_for(lambda: self.accepts(listener), WAIT_SECONDS,
                     f"the {listener.name} listener", self)
        return True

    @staticmethod
    def accepts(listener):
        """Whether the listener takes connections. Nothing is sent: a client
        that speaks before the greeting fails postscreen's test, and some
        listeners greet late on purpose."""
        try:
            with socket.create_connection(("127.0.0.1", listener.port), timeout=5):
                return True
        except OSError:
            return False

    @staticmethod
    def _running(pid):
        """Whether `pid` runs: an ended master stays a zombie, since the
        namespace's first process (sleep) does not reap it."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().rpartition(")")[2].split()[0] != "Z"
        except OSError:
            return False

    @staticmethod
    def _command(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read().split(b"\0")
        except OSError:
            return []

    def processes(self):
        """The ids of this instance's processes: those whose environment
        names its configuration (the master passes MAIL_CONFIG on to every
        daemon) or whose command line names its folder."""
        mark = self.dir.encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
                with open(f"/proc/{pid}/environ", "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if mark in cmdline or b"MAIL_CONFIG=" + self.config.encode() in environ:
                found.append(int(pid))
        return found

    def stop(self):
        """Ends the instance and waits until every process of it is gone:
        SIGTERM to the master, which ends its daemons, then SIGKILL to
        unshare, which ends the namespace's first process and with it any
        process left."""
        if self.process is None:
            return
        masters = [pid for pid in self.processes()
                   if self._command(pid)[:1] == [b"/usr/lib/postfix/sbin/master"]]
        for pid in masters:
            os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not any(map(self._running, masters)), STOP_SECONDS,
                 "the master to end")
        self._end()
        wait_for(lambda: not self.processes(), STOP_SECONDS, "the instance's processes to end")

    def _end(self):
        self.process.kill()
        self.process.wait()
        self.process = None

    def postfix_conf(self, name):
        """A parameter of the instance, as postconf gives it."""
        return subprocess.run(["postconf", "-c", self.config, "-h", name], capture_output=True,
                              text=True, timeout=60, check=True).stdout.strip()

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
