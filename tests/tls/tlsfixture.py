"""Certificates for the TLS tests, made with openssl: a private CA and server
certificates for "localhost" signed by it (good, for another host, expired),
and one from a CA nobody trusts. Made once per folder and kept, so that a Wine
prefix that trusts the CA keeps trusting the same one."""

import fcntl
import os
import ssl
import subprocess
import sys
import threading
import socket

HOST = "localhost"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def _ext(cwd, name, text):
    path = os.path.join(cwd, name)
    with open(path, "w") as f:
        f.write(text)
    return name


class Certificates:
    """Paths of the PEM files in `folder`: ca, and (cert, key) per kind."""

    KINDS = ("good", "wrong_host", "expired", "untrusted", "idn")

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.ca = os.path.join(self.folder, "ca.pem")
        if not all(os.path.exists(self.cert(k)) for k in self.KINDS):
            self._make()

    def cert(self, kind):
        return os.path.join(self.folder, kind + ".pem")

    def key(self, kind):
        return os.path.join(self.folder, kind + ".key")

    def _make(self):
        d = self.folder
        ca_ext = ("-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                 "-out", "ca.pem", "-days", "3650", "-subj", "/CN=quor_smtp test CA", *ca_ext,
                 cwd=d)
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other_ca.key",
                 "-out", "other_ca.pem", "-days", "3650", "-subj", "/CN=quor_smtp untrusted CA",
                 *ca_ext, cwd=d)
        leaf = ("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
        plans = {
            "good": ("ca", "DNS:localhost", "825"),
            "wrong_host": ("ca", "DNS:other.example", "825"),
            "expired": ("ca", "DNS:localhost", "-1"),
            "untrusted": ("other_ca", "DNS:localhost", "825"),
            # bücher.example, by its A-labels only
            "idn": ("ca", "DNS:xn--bcher-kva.example", "825"),
        }
        for kind, (issuer, san, days) in plans.items():
            ext = _ext(d, kind + ".ext", leaf + f"subjectAltName={san}\n")
            _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", kind + ".key",
                     "-out", kind + ".csr", "-subj", "/CN=" + san.split(":")[1], cwd=d)
            _openssl("x509", "-req", "-in", kind + ".csr", "-CA", issuer + ".pem",
                     "-CAkey", issuer + ".key", "-CAcreateserial", "-days", days,
                     "-extfile", ext, "-out", kind + ".pem", cwd=d)

    def server_context(self, kind, old_protocol=False):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert(kind), self.key(kind))
        if old_protocol:
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = ssl.TLSVersion.TLSv1_1
        return context

    def client_env(self):
        """How the native library is told to trust the CA: OpenSSL's own variable."""
        return {"SSL_CERT_FILE": self.ca}

    def trust_under_wine(self, run, add_root_cert):
        """A Windows build trusts the CA from the prefix's CurrentUser\\ROOT
        store: `run` (a harness.Host) adds it there with `add_root_cert`.
        Nothing for a native build; exits when the CA cannot be added."""
        if not run.windows:
            return
        done = run.run(add_root_cert, [run.path(self.ca)])
        if done.returncode != 0:
            sys.exit("cannot trust the test CA: " + done.stderr)


def main(harness, configure):
    """The start of a TLS test driver: parses its flags (`configure`'s, and
    --certs and --add-root-cert) with `harness` (tests/interop/harness.py),
    makes or finds the certificates and trusts the CA under Wine. Returns
    (flags, harness.Host, Certificates, the arguments left for unittest)."""
    def flags(parser):
        configure(parser)
        parser.add_argument("--certs", required=True)
        parser.add_argument("--add-root-cert", default="")
    config, argv = harness.main(flags)
    run = harness.Host(config.emulator)
    # One driver at a time makes certificates and trusts a CA: two
    # add_root_cert at once in one Wine prefix were seen to hang.
    lock_path = os.path.join(os.path.dirname(os.path.abspath(config.certs)), ".certs.lock")
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        certs = Certificates(config.certs)
        certs.trust_under_wine(run, config.add_root_cert)
    return config, run, certs, argv


class LineServer:
    """Accepts connections on a free loopback port; each gets `serve(conn)` in a thread."""

    def __init__(self, serve):
        self.serve = serve
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.errors = []

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        try:
            with conn:
                self.serve(conn)
        except (OSError, ssl.SSLError) as e:
            self.errors.append(e)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
