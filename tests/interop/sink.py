#!/usr/bin/python3
"""A real SMTP server for trying and testing the library: aiosmtpd on a
loopback address, delivering every message into a Maildir.

Each accepted message is stored in the Maildir exactly as the client's DATA
arrived (dot-stuffing undone by the server, line ends left as they came).
The envelope of each message (sender, recipients, client greeting) is kept
beside it, in envelopes.jsonl in the Maildir's folder, keyed by the Maildir
key: the envelope is not part of the data, and Bcc recipients appear only
there.

As a program:  sink.py --maildir DIR [--host 127.0.0.1] [--port N]
                        [--port-file FILE]
runs until SIGTERM or SIGINT; with port 0 (the default) it picks a free
port, and writes the port to --port-file once it accepts connections.
"""

import argparse
import json
import logging
import mailbox
import os
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller


ENVELOPES = "envelopes.jsonl"

# aiosmtpd logs every unknown command as a warning; the library's probe line
# is one. Errors still show.
logging.getLogger("mail.log").setLevel(logging.ERROR)


def free_port(host="127.0.0.1"):
    """A TCP port on `host` that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class MaildirHandler:
    """aiosmtpd handler: raw DATA into a Maildir, envelope into a side file."""

    def __init__(self, maildir):
        self.maildir_path = os.path.abspath(maildir)
        self.maildir = mailbox.Maildir(self.maildir_path, create=True)
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or b""
        with self.lock:
            key = self.maildir.add(data)
            record = {
                "key": key,
                "mail_from": envelope.mail_from,
                "rcpt_tos": list(envelope.rcpt_tos),
                "helo": session.host_name,
                "size": len(data),
            }
            with open(os.path.join(self.maildir_path, ENVELOPES), "a",
                      encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        return "250 Message accepted for delivery"


class Sink:
    """An aiosmtpd server in a thread of this process.

    with Sink(maildir) as sink: ... sink.port ... sink.deliveries()
    """

    def __init__(self, maildir, host="127.0.0.1", port=0, handler_class=MaildirHandler,
                 smtputf8=False):
        self.host = host
        self.port = port or free_port(host)
        self.handler = handler_class(maildir)
        # Large attachments travel Base64-encoded: allow 64 MiB of data.
        # `smtputf8`: the server offers SMTPUTF8 (RFC 6531) in its EHLO reply.
        self.controller = Controller(self.handler, hostname=host, port=self.port,
                                     data_size_limit=64 * 1024 * 1024,
                                     enable_SMTPUTF8=smtputf8)

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def start(self):
        self.controller.start()
        return self

    def stop(self):
        self.controller.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def deliveries(self):
        return read_deliveries(self.handler.maildir_path)


def read_deliveries(maildir):
    """[(envelope dict, raw message bytes)] in the order of arrival."""
    path = os.path.join(maildir, ENVELOPES)
    if not os.path.exists(path):
        return []
    box = mailbox.Maildir(maildir, create=False)
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            envelope = json.loads(line)
            with box.get_file(envelope["key"]) as message:
                out.append((envelope, message.read()))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--maildir", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()

    sink = Sink(args.maildir, args.host, args.port).start()
    stopped = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopped.set())
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{sink.port}\n")
        os.replace(tmp, args.port_file)
    print(f"sink: listening on {sink.address}, delivering to {args.maildir}",
          flush=True)
    try:
        while not stopped.wait(0.5):
            pass
    finally:
        sink.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
