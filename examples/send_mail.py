#!/usr/bin/env python3
"""Sends one e-mail through quor_smtp from Python, with ctypes.

    send_mail.py --library build/native/libquor_smtp.so.1 \\
        --server 127.0.0.1:2525 --from "Ann <ann@example.test>" \\
        --to bo@example.test --subject Hello --message "Sent from Python."

--wide uses the 16-bit build (libquor_smtp_u.so.1 / quor_smtp_u.dll), whose
texts are UTF-16. The result is 0 when the server accepted the mail, else one
of the negative codes in include/quor_smtp.h; failures are written to the
event log under "QUOR_SMTP" (on Linux: the file named by QUOR_SMTP_EVENT_LOG).
After a failure QuorLastStatus tells whether to try again: the exit status is
75 for a 4xx status (try later), 1 for anything else.

The texts go as raw buffers of the build's units. ctypes.c_wchar_p is right
for the 16-bit build only on Windows: on Linux wchar_t has 4 bytes, and the
library would read "s\0\0\0e..." as the one-character text "s".
"""

import argparse
import ctypes
import os
import sys


class QuorSmtp:
    """One build of the library, loaded from `path`."""

    def __init__(self, path, wide=False):
        self.wide = wide
        # WinDLL: on 32-bit Windows the export uses the Win32 API's convention.
        self.library = (ctypes.WinDLL if os.name == "nt" else ctypes.CDLL)(path)
        self.send = self.library.QuorSendMail
        self.send.restype = ctypes.c_int32
        # Nine texts (null for "not given"), then two one-byte switches.
        self.send.argtypes = [ctypes.c_void_p] * 9 + [ctypes.c_ubyte] * 2
        # What decided this thread's last call: a buffer and its size in units.
        self.status = self.library.QuorLastStatus
        self.status.restype = ctypes.c_int32
        self.status.argtypes = [ctypes.c_void_p, ctypes.c_int32]

    def _text(self, value, keep):
        """A zero-terminated text of the build's type; None stays null."""
        if value is None:
            return None
        if self.wide:
            # UTF-16 on every system (wchar_t on Windows, char16_t elsewhere).
            data = value.encode("utf-16-le") + b"\0\0"
        else:
            # The 8-bit build takes the system's code page: UTF-8 on Linux.
            data = value.encode("mbcs" if os.name == "nt" else "utf-8") + b"\0"
        buffer = ctypes.create_string_buffer(data, len(data))
        keep.append(buffer)  # alive until the call returns
        return ctypes.addressof(buffer)

    def send_mail(self, server, sender, to, subject=None, message=None, query_results=None,
                  attachment=None, cc=None, bcc=None, attach_query_results=False,
                  log_success=False):
        keep = []
        texts = [self._text(v, keep) for v in (server, sender, to, subject, message,
                                               query_results, attachment, cc, bcc)]
        return self.send(*texts, int(attach_query_results), int(log_success))

    def last_status(self):
        """(code, line) of this thread's last send_mail: 250 and the server's
        reply when it was sent, a 4xx worth another try, a 5xx that is not;
        (0, "") after a failure of the call's own arguments or files."""
        units = 512  # always enough for the whole line
        unit = 2 if self.wide else 1
        buffer = ctypes.create_string_buffer(units * unit)
        code = self.status(ctypes.addressof(buffer), units)
        raw = buffer.raw
        if self.wide:
            text = raw.decode("utf-16-le").split("\0", 1)[0]
        else:
            text = raw.split(b"\0", 1)[0].decode("mbcs" if os.name == "nt" else "utf-8",
                                                "replace")
        return code, text


def main():
    parser = argparse.ArgumentParser(description="Sends one e-mail through quor_smtp.")
    parser.add_argument("--library", required=True, help="path of the library file")
    parser.add_argument("--wide", action="store_true", help="the 16-bit build")
    parser.add_argument("--server", required=True, help="HOST or HOST:PORT")
    parser.add_argument("--from", dest="sender", required=True)
    parser.add_argument("--to", required=True, help="recipients separated by ';'")
    parser.add_argument("--cc")
    parser.add_argument("--bcc")
    parser.add_argument("--subject")
    parser.add_argument("--message")
    parser.add_argument("--query-results")
    parser.add_argument("--attach-query-results", action="store_true")
    parser.add_argument("--attach", help="a file to attach")
    args = parser.parse_args()

    quor = QuorSmtp(args.library, wide=args.wide)
    result = quor.send_mail(args.server, args.sender, args.to, subject=args.subject,
                            message=args.message, query_results=args.query_results,
                            attachment=args.attach, cc=args.cc, bcc=args.bcc,
                            attach_query_results=args.attach_query_results)
    print(f"QuorSendMail returned {result}")
    if result == 0:
        return 0
    code, line = quor.last_status()
    print(f"status: {line or '(none: see the event log)'}", file=sys.stderr)
    if 400 <= code <= 499:
        print("a transient failure: try again later", file=sys.stderr)
        return 75
    return 1


if __name__ == "__main__":
    sys.exit(main())
