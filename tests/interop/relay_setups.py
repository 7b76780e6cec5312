"""The relay set-ups that people run in front of their mail, as listeners of
one private Postfix instance (postfix_instance.py), and the tools the tests
and the measurements use on them: a self-signed certificate for STARTTLS,
and a proxy that counts the bytes a client sends. The listeners:

- plain: smtpd as it comes;
- postscreen: postscreen before smtpd: the greeting's first line at once,
  its last after postscreen_greet_wait (6 s); a client that speaks before
  it fails the pregreet test (enforce);
- greeting_3s: smtpd greets after 3 s (a `sleep 3` client restriction,
  evaluated at the connection);
- rcpt_3s, rcpt_8s: smtpd answers RCPT after 3 s, 8 s (a `sleep`
  recipient restriction);
- strict_helo: HELO required, and refused unless it names a fully
  qualified, valid host (or is an address literal);
- size_limit: message_size_limit = 20000 (EHLO offers SIZE 20000), plain
  text;
- size_limit_tls: the same with STARTTLS, a certificate for localhost.

postscreen keeps what it learnt of a client in its cache, by default in the
instance's own data folder: every instance starts with an empty one, and
the first connection from 127.0.0.1 waits the whole greet wait."""

import os
import socket
import subprocess
import threading

from postfix_instance import Listener, Postfix

GREET_WAIT_SECONDS = 6
SIZE_LIMIT = 20000

# The size listeners' smtpd logs each command and reply of every client
# (debug_peer_list): the MAIL command's parameters show inside TLS too.
DEBUG_PEERS = "debug_peer_list=127.0.0.1"


def listeners(tls_files):
    """The listeners above; `tls_files` is smtpd's
    smtpd_tls_chain_files value (key, then certificate)."""
    return [
        Listener("plain"),
        Listener("postscreen", [
            # Not even mynetworks skips the tests.
            "postscreen_access_list=",
            "postscreen_greet_action=enforce",
            f"postscreen_greet_wait={GREET_WAIT_SECONDS}s",
        ], postscreen=True),
        Listener("greeting_3s", ["{ smtpd_client_restrictions = sleep 3 }",
                                 "smtpd_delay_reject=no"]),
        Listener("rcpt_3s", ["{ smtpd_recipient_restrictions = sleep 3, permit }"]),
        Listener("rcpt_8s", ["{ smtpd_recipient_restrictions = sleep 8, permit }"]),
        Listener("strict_helo", [
            "smtpd_helo_required=yes",
            "smtpd_helo_restrictions=reject_non_fqdn_helo_hostname,reject_invalid_helo_hostname",
        ]),
        Listener("size_limit", [f"message_size_limit={SIZE_LIMIT}", DEBUG_PEERS]),
        Listener("size_limit_tls", [
            f"message_size_limit={SIZE_LIMIT}", DEBUG_PEERS,
            "smtpd_tls_security_level=may",
            f"smtpd_tls_chain_files={tls_files}",
        ]),
    ]


class SelfSigned:
    """A self-signed certificate for "localhost" (P-256) in `folder`."""

    def __init__(self, folder):
        os.makedirs(folder, exist_ok=True)
        self.cert = os.path.join(folder, "cert.pem")
        self.key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "30",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                       check=True, capture_output=True)
        # smtpd reads the key as root before it drops its privileges.
        os.chmod(folder, 0o755)

    @property
    def chain_files(self):
        return f"{self.key},{self.cert}"


def relay(root):
    """The instance, not started, with its certificate under `root`."""
    certificate = SelfSigned(os.path.join(root, "tls"))
    postfix = Postfix(root, listeners(certificate.chain_files))
    postfix.certificate = certificate
    return postfix


class CountingProxy:
    """Forwards each connection on a free port of 127.0.0.1 to `port` and
    keeps what each client sent, in order of connection."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.sent = []  # per connection: the client's bytes
        self.threads = []
        self.lock = threading.Lock()
        accept = threading.Thread(target=self._accept, daemon=True)
        accept.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.sent.append(bytearray())
                record = self.sent[-1]
            for source, sink, keep in ((client, server, record), (server, client, None)):
                thread = threading.Thread(target=self._pump, args=(source, sink, keep),
                                          daemon=True)
                thread.start()
                self.threads.append(thread)

    @staticmethod
    def _pump(source, sink, keep):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if keep is not None:
                    keep += data
                sink.sendall(data)
        except OSError:
            pass
        finally:
            # The other direction may still be open: pass the end on.
            for s in (sink, source):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def settle(self, seconds=10):
        """Waits until every connection so far has ended."""
        for thread in list(self.threads):
            thread.join(seconds)

    def close(self):
        self.listener.close()
        self.settle()
