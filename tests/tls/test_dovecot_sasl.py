#!/usr/bin/python3
"""Logins against real servers: a private Postfix (implicit TLS) whose smtpd
asks private Dovecot auth services (SASL only, no mail protocol) whether a
login holds, with quor-send through one build, natively or under Wine.

Three Dovecot instances, each with its own mechanisms (SCRAM-SHA-256 only,
CRAM-MD5 only, and PLAIN LOGIN CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256), its
passdb a passwd-file with the plain password, behind one listener of the
Postfix instance each. The listeners take mail only after a login, so a
mail that arrives was sent logged in; Postfix's log names the mechanism.

Everything lives in a temporary folder, and every server runs inside a PID
namespace of its own (unshare --fork --pid --kill-child) whose first process
dies with this test: killing the test (CTest's time-out) kills the namespace,
and with it every Dovecot and Postfix process. Root only (Postfix's master):
otherwise, or without Postfix, Dovecot or unshare, the test exits 77."""

import getpass
import json
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import postfix_instance  # noqa: E402
import tlsfixture  # noqa: E402
from tlsfixture import HOST  # noqa: E402
from sink import free_port  # noqa: E402

CONFIG = None
RUN = None
CERTS = None
SKIPPED = 77
WAIT_SECONDS = 30

USER = "ann"
PASSWORD = "pw-Sesame-8Qz!"
EVERYTHING = "plain login cram-md5 scram-sha-1 scram-sha-256"
SETUPS = {"scram": "scram-sha-256", "cram": "cram-md5", "all": EVERYTHING}
WINE_ENTRY = re.compile(r':eventlog:ReportEventW L"(.*?)"(\.\.\.)?$')

DOVECOT_CONF = """\
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
protocols =
ssl = no
auth_mechanisms = {mechanisms}
disable_plaintext_auth = no
auth_failure_delay = 3 secs
passdb {{
  driver = passwd-file
  args = username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}}
service auth {{
  unix_listener {dir}/auth {{
    mode = 0666
  }}
}}
service anvil {{
  chroot =
}}
"""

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
mynetworks =
smtpd_peername_lookup = no
smtp_dns_support_level = disabled
alias_maps =
alias_database =
local_recipient_maps =
biff = no
smtpd_tls_cert_file = {dir}/cert.pem
smtpd_tls_key_file = {dir}/key.pem
smtpd_tls_wrappermode = yes
smtpd_tls_security_level = encrypt
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
# Mail only from a client that logged in, and only for the test's domain.
smtpd_relay_restrictions = permit_auth_destination, reject
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
virtual_mailbox_domains = example.test
virtual_mailbox_base = {dir}/mail
virtual_mailbox_maps = static:Maildir/
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
"""

LISTENER = """\
127.0.0.1:{port} inet n - n - - smtpd
  -o smtpd_sasl_path={auth}
  -o syslog_name=postfix/{name}
"""

# The daemons Postfix needs to receive and deliver, as the interop instance runs them.
SERVICES = postfix_instance.MASTER_CF_SERVICES


START_ATTEMPTS = 5


def wait_for(condition, what, log=None):
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {WAIT_SECONDS} s for {what}" +
                                 (f"; logs:\n{log()}" if log else ""))
        time.sleep(0.05)


def greets(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class Servers:
    """Three Dovecot auth services and one Postfix with a listener for each,
    all in one PID namespace that ends with this process."""

    def __init__(self, root):
        self.root = root
        self.postfix = os.path.join(root, "postfix")
        self.config = os.path.join(self.postfix, "etc")
        self.ports = {name: free_port() for name in SETUPS}
        self.namespace = None

    def logs(self):
        return "\n".join(read(os.path.join(self.root, name, "dovecot.log")) for name in SETUPS) + \
            read(os.path.join(self.postfix, "postfix.log"))

    def postfix_log(self):
        return read(os.path.join(self.postfix, "postfix.log"))

    def start(self):
        nobody = pwd.getpwnam("nobody")
        with open(os.path.join(self.root, "passwd"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}\n")
        os.chmod(self.root, 0o755)
        os.chmod(os.path.join(self.root, "passwd"), 0o644)
        commands = []
        for name, mechanisms in SETUPS.items():
            folder = os.path.join(self.root, name)
            os.makedirs(folder, mode=0o755)
            conf = os.path.join(folder, "dovecot.conf")
            with open(conf, "w") as f:
                f.write(DOVECOT_CONF.format(dir=folder, root=self.root, mechanisms=mechanisms))
            commands.append(f"dovecot -c '{conf}'")
        os.makedirs(self.config)
        for path in (self.postfix, self.config):
            os.chmod(path, 0o755)
        os.makedirs(os.path.join(self.postfix, "queue"), mode=0o755)
        os.makedirs(os.path.join(self.postfix, "mail"), mode=0o755)
        os.chown(os.path.join(self.postfix, "mail"), nobody.pw_uid, nobody.pw_gid)
        shutil.copy(CERTS.cert("good"), os.path.join(self.postfix, "cert.pem"))
        shutil.copy(CERTS.key("good"), os.path.join(self.postfix, "key.pem"))
        with open(os.path.join(self.config, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(dir=self.postfix, uid=nobody.pw_uid, gid=nobody.pw_gid))
        with open(os.path.join(self.config, "master.cf"), "w") as f:
            for name, port in self.ports.items():
                f.write(LISTENER.format(port=port, name=name,
                                        auth=os.path.join(self.root, name, "auth")))
            f.write(SERVICES)
        commands.append(f"postfix -c '{self.config}' start")
        # The namespace's first process stays until it is killed; the
        # daemons are its children.
        script = " && ".join(commands) + " && exec sleep 100000"
        self.namespace = subprocess.Popen(
            ["unshare", "--fork", "--pid", "--kill-child=SIGKILL", "sh", "-c", script],
            preexec_fn=lambda parent=os.getpid(): postfix_instance.die_with_parent(parent), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for name in SETUPS:
            wait_for(lambda: os.path.exists(os.path.join(self.root, name, "auth")),
                     f"Dovecot's auth socket ({name})", self.logs)
        for port in self.ports.values():
            wait_for(lambda: self.namespace.poll() is not None or greets(port),
                     f"smtpd on port {port}", self.logs)
        if self.namespace.poll() is not None:
            raise RuntimeError("the servers did not start: " +
                               self.namespace.stderr.read().decode() + self.logs())

    def stop(self):
        if self.namespace and self.namespace.poll() is None:
            self.namespace.kill()  # its first process goes, and the namespace with it
            self.namespace.wait(timeout=WAIT_SECONDS)


class DovecotLogins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A free port can be taken by another test between free_port() and
        # Postfix's bind: then the servers start again, on other ports.
        for attempt in range(START_ATTEMPTS):
            cls.dir = tempfile.mkdtemp(prefix="quor-dovecot-")
            cls.servers = Servers(cls.dir)
            try:
                cls.servers.start()
                break
            except BaseException as error:
                cls.servers.stop()
                shutil.rmtree(cls.dir, ignore_errors=True)
                if "Address already in use" not in str(error) or attempt + 1 == START_ATTEMPTS:
                    raise

    @classmethod
    def tearDownClass(cls):
        cls.servers.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        if RUN.windows:
            prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
            self.netrc = os.path.join(prefix, "drive_c", "users", getpass.getuser(), "_netrc")
        else:
            self.netrc = os.path.join(self.dir, "netrc")
        self.events = os.path.join(self.dir, "events.jsonl")
        self.write_netrc(PASSWORD)

    def write_netrc(self, password):
        with open(self.netrc, "w") as f:
            f.write(f"machine {HOST} login {USER} password {password}\n")
        os.chmod(self.netrc, 0o600)
        if RUN.windows:
            self.addCleanup(lambda: os.path.exists(self.netrc) and os.remove(self.netrc))

    def send(self, setup, option=""):
        """One mail to the listener of `setup`; (result code, entry texts)."""
        server = f"smtps://{USER}{option}@{HOST}:{self.servers.ports[setup]}"
        argv = ["--server", server, "--from", "ann@example.test", "--to", "bo@example.test",
                "--subject", "logged in", "--message", "Sent after a login."]
        if CONFIG.wide:
            argv.append("--wide")
        argv += ["--library", RUN.path(CONFIG.library)]
        env = dict(CERTS.client_env())
        if RUN.windows:
            env["WINEDEBUG"] = "-all,+eventlog"
        else:
            env["QUOR_SMTP_EVENT_LOG"] = self.events
            env["NETRC"] = self.netrc
        if os.path.exists(self.events):
            os.remove(self.events)
        done = RUN.run(CONFIG.quor_send, argv, env=env)
        self.assertRegex(done.stdout, r"^-?\d+:", done.stdout + done.stderr)
        if RUN.windows:
            entries = [m.group(1) for m in map(WINE_ENTRY.search, done.stderr.splitlines()) if m]
        else:
            entries = [json.loads(line)["text"] for line in read(self.events).splitlines()]
        for text in [done.stdout, done.stderr] + entries:
            self.assertNotIn(PASSWORD, text)
        return int(done.stdout.split(":")[0]), entries

    def logins(self, setup, mechanism):
        """Postfix's lines of mails taken on `setup`'s listener after a login with `mechanism`."""
        return re.findall(rf"postfix/{setup}/smtpd\[\d+\]: \w+: client=\S+, "
                          rf"sasl_method={mechanism}, sasl_username={USER}\b",
                          self.servers.postfix_log())

    def assert_logs_in(self, setup, option, mechanism):
        before = len(self.logins(setup, mechanism))
        code, entries = self.send(setup, option)
        self.assertEqual((code, entries), (0, []), self.servers.logs()[-3000:])
        wait_for(lambda: len(self.logins(setup, mechanism)) > before,
                 f"Postfix's line of a {mechanism} login", self.servers.logs)

    def test_each_mechanism_logs_in(self):
        cases = [
            # The library's own choice: the first of its order that is offered.
            ("scram", "", "SCRAM-SHA-256"),
            ("cram", "", "CRAM-MD5"),
            ("all", "", "SCRAM-SHA-256"),
            # Each mechanism asked for, in any case.
            ("all", ";auth=SCRAM-SHA-1", "SCRAM-SHA-1"),
            ("all", ";auth=scram-sha-256", "SCRAM-SHA-256"),
            ("all", ";auth=PLAIN", "PLAIN"),
            ("all", ";auth=LOGIN", "LOGIN"),
            ("all", ";auth=Cram-MD5", "CRAM-MD5"),
        ]
        for setup, option, mechanism in cases:
            with self.subTest(setup=setup, option=option):
                self.assert_logs_in(setup, option, mechanism)

    def test_refusals_fail_the_call(self):
        """After the logins, as Dovecot delays every login from an address
        that failed (and each refusal by auth_failure_delay, 3 s here)."""
        self.write_netrc("not-the-password")
        for setup in ("scram", "cram"):
            with self.subTest(setup=setup, password="wrong"):
                code, entries = self.send(setup)
                self.assertEqual(code, -9)
                self.assertTrue(any(f"Login as ('{USER}') was refused" in e for e in entries),
                                entries)
        self.write_netrc(PASSWORD)
        code, entries = self.send("scram", ";auth=SCRAM-SHA-1")
        self.assertEqual(code, -9)
        self.assertTrue(any("does not offer the login mechanism (SCRAM-SHA-1) that the server "
                            "text asks for; it offers (SCRAM-SHA-256)" in e for e in entries),
                        entries)


def configure(parser):
    parser.add_argument("--quor-send", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--wide", action="store_true")


def main():
    global CONFIG, RUN, CERTS
    if os.geteuid() != 0:
        print(f"skipped: Postfix's master runs as root only, and this test runs as uid "
              f"{os.geteuid()}", flush=True)
        return SKIPPED
    path = os.environ.get("PATH", "") + ":/usr/sbin"
    missing = [p for p in ("postfix", "dovecot", "unshare") if not shutil.which(p, path=path)]
    if missing:
        print(f"skipped: not installed: {' '.join(missing)} (scripts/ensure-packages.sh)",
              flush=True)
        return SKIPPED
    os.environ["PATH"] = path
    CONFIG, RUN, CERTS, argv = tlsfixture.main(harness, configure)
    return harness.run_tests(argv)


if __name__ == "__main__":
    sys.exit(main())
