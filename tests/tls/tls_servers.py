"""SMTP servers for the TLS tests.

AioServer: aiosmtpd with STARTTLS (required), implicit TLS or no TLS, an
authenticator that takes one login, and a Maildir; it records each EHLO (and
whether TLS was up for it) and each AUTH attempt.

ScriptedTlsServer: a raw server for what aiosmtpd will not do: a STARTTLS
reply with plain text injected after it, or plain text instead of TLS."""

import base64
import logging
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import AuthResult  # noqa: E402
from sink import MaildirHandler, free_port, read_deliveries  # noqa: E402

# A refused handshake is what these tests are about: no tracebacks for it.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

LOGIN = "ann"
PASSWORD = "pw-Sesame-8Qz!"


def secrets():
    """Every form of the password the library could leak: as it is, Base64
    alone (AUTH LOGIN) and inside the AUTH PLAIN blob."""
    plain = b"\0" + LOGIN.encode() + b"\0" + PASSWORD.encode()
    return [PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
            base64.b64encode(plain).decode()]


def inside_tls(server):
    """Whether the session runs inside TLS, implicit or after STARTTLS."""
    return server.transport.get_extra_info("ssl_object") is not None


class RecordingHandler(MaildirHandler):
    """With `pipelining`, the EHLO reply offers PIPELINING (RFC 2920), which
    aiosmtpd does not announce although it reads commands as they come: each
    MAIL records what the server had already received after it. RCPTs for
    the addresses in `refuse` get 550."""

    def __init__(self, maildir, pipelining=False, refuse=()):
        super().__init__(maildir)
        self.ehlo = []   # True for an EHLO inside TLS
        self.auth = []   # (mechanism, login, inside TLS)
        self.pipelining = pipelining
        self.refuse = set(refuse)
        self.after_mail = []  # per MAIL, the bytes already waiting behind it

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        self.ehlo.append(inside_tls(server))
        session.host_name = hostname
        if self.pipelining:
            responses.insert(len(responses) - 1, "250-PIPELINING")
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        self.after_mail.append(bytes(getattr(server._reader, "_buffer", b"")))
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"


class AioServer:
    """mode: "starttls", "implicit" or "plain"; cert: a Certificates kind."""

    def __init__(self, maildir, certs, mode, cert="good", refuse_login=False,
                 mechanisms=("LOGIN", "PLAIN"), pipelining=False, refuse=()):
        self.handler = RecordingHandler(maildir, pipelining, refuse)
        self.port = free_port()
        self.refuse_login = refuse_login
        kwargs = dict(hostname="127.0.0.1", port=self.port, authenticator=self._authenticate,
                      auth_exclude_mechanism=[m for m in ("LOGIN", "PLAIN") if m not in mechanisms],
                      data_size_limit=64 * 1024 * 1024)
        context = certs.server_context(cert) if mode != "plain" else None
        if mode == "starttls":
            kwargs.update(tls_context=context, require_starttls=True, auth_require_tls=True)
        elif mode == "implicit":
            kwargs.update(ssl_context=context, auth_require_tls=False)
        else:
            kwargs.update(auth_require_tls=False)
        self.controller = Controller(self.handler, **kwargs)

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        login = auth_data.login.decode()
        self.handler.auth.append((mechanism, login, inside_tls(server)))
        ok = not self.refuse_login and login == LOGIN and auth_data.password.decode() == PASSWORD
        # refuse_login may name the reply (else aiosmtpd's 535).
        message = self.refuse_login if isinstance(self.refuse_login, str) else None
        return AuthResult(success=ok, handled=False, message=message)

    def __enter__(self):
        try:
            self.controller.start()
        except Exception:
            # aiosmtpd's own start-up check cannot finish a handshake with a
            # certificate nobody trusts; the server runs all the same.
            pass
        return self

    def __exit__(self, *exc):
        self.controller.stop()

    def deliveries(self):
        return read_deliveries(self.handler.maildir_path)


class _ThreadedListener:
    """A loopback listener on a free port whose `_run` serves it on a thread
    of its own from `with` until the end of the block (`join_seconds`)."""

    join_seconds = 10

    def _listen(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.close()
        self.thread.join(self.join_seconds)


class ScriptedTlsServer(_ThreadedListener):
    """Greets, offers STARTTLS, and answers it with `starttls_reply` (bytes,
    in one send). Then, when `speak_tls`, a TLS handshake and a minimal
    session that accepts any mail; else plain text after the handshake's
    first bytes. `lines` records the commands received (inside TLS marked)."""

    def __init__(self, certs, starttls_reply, speak_tls=True):
        self.context = certs.server_context("good")
        self.reply = starttls_reply
        self.speak_tls = speak_tls
        self.lines = []
        self._listen()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        conn.settimeout(10)
        try:
            self._serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    @staticmethod
    def _line(stream):
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = stream.recv(1)
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data.decode("latin-1")

    def _serve(self, conn):
        conn.sendall(b"220 scripted ready\r\n")
        self.lines.append(self._line(conn))                 # EHLO
        conn.sendall(b"250-scripted\r\n250 STARTTLS\r\n")
        self.lines.append(self._line(conn))                 # STARTTLS
        conn.sendall(self.reply)
        if not self.speak_tls:
            conn.recv(4096)                                 # the ClientHello
            conn.sendall(b"250 plain text, not TLS\r\n")
            conn.recv(4096)
            return
        with self.context.wrap_socket(conn, server_side=True) as tls:
            self._serve_tls(tls)

    def _serve_tls(self, tls):
        answers = {"EHLO": b"250-scripted\r\n250 AUTH PLAIN\r\n", "AUTH": b"235 ok\r\n",
                   "MAIL": b"250 ok\r\n", "RCPT": b"250 ok\r\n", "DATA": b"354 go\r\n",
                   "QUIT": b"221 bye\r\n"}
        while True:
            line = self._line(tls)
            self.lines.append("TLS " + line)
            verb = line.split(" ")[0].strip().upper()
            tls.sendall(answers.get(verb, b"500 unknown\r\n"))
            if verb == "DATA":
                while self._line(tls) != ".\r\n":
                    pass
                tls.sendall(b"250 accepted\r\n")
            if verb == "QUIT":
                return


class DripTlsServer(_ThreadedListener):
    """Implicit TLS (smtps) on one connection, whose bytes come slowly: its
    handshake (the session tickets with it) one byte every `handshake_every`
    seconds, then its greeting one byte every `greeting_every` seconds; None
    sends at once. Then a minimal session without AUTH that accepts any mail.
    `lines` records the commands; `handshake_done` says the handshake ended."""

    GREETING = b"220 " + b"g" * 194 + b"\r\n"   # 200 bytes of plain text
    join_seconds = 30

    def __init__(self, certs, handshake_every=None, greeting_every=None):
        self.context = certs.server_context("good")
        self.handshake_every = handshake_every
        self.greeting_every = greeting_every
        self.lines = []
        self.handshake_done = False
        self.stop = threading.Event()
        self._listen()

    def __exit__(self, *exc):
        self.stop.set()
        super().__exit__(*exc)

    def _run(self):
        self.listener.settimeout(0.5)
        while True:
            try:
                conn, _ = self.listener.accept()
                break
            except socket.timeout:
                if self.stop.is_set():
                    return
            except OSError:
                return
        conn.settimeout(None)
        try:
            self._serve(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def _flush(self, conn, outgoing, every):
        data = outgoing.read()
        if every is None:
            conn.sendall(data)
            return
        for k in range(len(data)):
            if self.stop.wait(every):
                raise OSError("stopped")
            conn.sendall(data[k:k + 1])

    def _serve(self, conn):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            self._flush(conn, outgoing, self.handshake_every)
            if done:
                break
            data = conn.recv(65536)
            if not data:
                return
            incoming.write(data)
        self.handshake_done = True
        tls.write(self.GREETING)
        self._flush(conn, outgoing, self.greeting_every)
        answers = {"EHLO": b"250-drip\r\n250 8BITMIME\r\n", "MAIL": b"250 ok\r\n",
                   "RCPT": b"250 ok\r\n", "DATA": b"354 go\r\n", "QUIT": b"221 bye\r\n"}
        pending = b""
        in_data = False
        while True:
            while b"\r\n" not in pending:
                try:
                    pending += tls.read(65536)
                    continue
                except ssl.SSLWantReadError:
                    pass
                data = conn.recv(65536)
                if not data:
                    return
                incoming.write(data)
            line, pending = pending.split(b"\r\n", 1)
            if in_data:
                if line == b".":
                    in_data = False
                    tls.write(b"250 accepted\r\n")
                    self._flush(conn, outgoing, None)
                continue
            self.lines.append(line.decode("latin-1"))
            verb = line.split(b" ")[0].upper().decode("latin-1")
            tls.write(answers.get(verb, b"500 unknown\r\n"))
            self._flush(conn, outgoing, None)
            in_data = verb == "DATA"
            if verb == "QUIT":
                return
