#!/usr/bin/python3
"""Shows what the sink (sink.py) received: for each message its envelope
(sender and recipients), its From, To, Cc and Subject lines, and each MIME
part with its type, file name and decoded size.

usage: show_maildir.py MAILDIR
"""

import email
import email.policy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sink import read_deliveries  # noqa: E402


def describe_part(part):
    data = part.get_payload(decode=True) or b""
    name = part.get_filename()
    kind = part.get_content_type()
    if name:
        return f"{kind:26} {name}, {len(data)} bytes"
    first = data.decode("utf-8", "replace").splitlines()[:1]
    preview = (first[0][:40] + ("..." if len(first[0]) > 40 else "")) if first else ""
    return f"{kind:26} {len(data)} bytes: {preview!r}"


def show(maildir, out=sys.stdout):
    if not os.path.isdir(os.path.join(maildir, "new")):
        print(f"show_maildir: {maildir} is not a Maildir", file=sys.stderr)
        return 1
    deliveries = read_deliveries(maildir)
    if not deliveries:
        print("  (no message arrived)", file=out)
        return 0
    for number, (envelope, raw) in enumerate(deliveries, 1):
        message = email.message_from_bytes(raw, policy=email.policy.compat32)
        print(f"message {number} of {len(deliveries)} ({len(raw)} bytes, HELO {envelope['helo']})",
              file=out)
        print(f"  envelope sender     {envelope['mail_from']}", file=out)
        print(f"  envelope recipients {', '.join(envelope['rcpt_tos'])}", file=out)
        for header in ("From", "To", "Cc", "Subject"):
            if message[header] is not None:
                print(f"  {header + ':':19} {message[header]}", file=out)
        shown_in_data = [r for r in envelope["rcpt_tos"] if r.encode() in raw]
        hidden = [r for r in envelope["rcpt_tos"] if r not in shown_in_data]
        if hidden:
            print(f"  not in the data     {', '.join(hidden)} (Bcc)", file=out)
        parts = message.get_payload() if message.is_multipart() else [message]
        for index, part in enumerate(parts, 1):
            print(f"  part {index}: {describe_part(part)}", file=out)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(show(sys.argv[1]))
