#!/usr/bin/python3
"""The attachments that five mail readers extract from one raw mail: Python's
email package, Perl's MIME::Parser (libmime-tools-perl), reformime (maildrop),
ripmime and munpack (mpack). Each reader runs on its own in a scratch folder
and gives {file name (bytes): content}; a reader that saves the text body as
a file too (MIME::Parser) gives it among the others.

As a program:  readers.py MAIL...   prints per mail and reader the files.
"""

import email
import email.policy
import os
import shutil
import subprocess
import sys
import tempfile

READERS = ("python", "mime-parser", "reformime", "ripmime", "munpack")

# Perl's MIME::Parser writes each part into the folder, under the part's own
# file name where it has one.
MIME_PARSER = r"""
use MIME::Parser;
my $parser = MIME::Parser->new;
$parser->output_dir($ARGV[1]);
$parser->decode_headers(0);
$parser->extract_nested_messages(0);
my $entity = $parser->parse_open($ARGV[0]) or die "parse failed\n";
"""



def missing():
    """The readers' programs that are not installed."""
    needed = {"mime-parser": "perl", "reformime": "reformime", "ripmime": "ripmime",
              "munpack": "munpack"}
    gone = [r for r, program in needed.items() if shutil.which(program) is None]
    if "mime-parser" not in gone:
        done = subprocess.run(["perl", "-MMIME::Parser", "-e", "1"], capture_output=True)
        if done.returncode != 0:
            gone.append("mime-parser")
    return gone


def files_in(folder):
    found = {}
    for entry in os.listdir(os.fsencode(folder)):
        path = os.path.join(os.fsencode(folder), entry)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                found[entry] = f.read()
    return found


def reformime(mail):
    """reformime's sections that have a file name (content-disposition-
    filename, else content-name), each decoded with -e -s. (Its -X, which
    would hand each section to a program, crashes in maildrop 3.0.)"""
    with open(mail, "rb") as f:
        info = subprocess.run(["reformime", "-i"], stdin=f, capture_output=True, timeout=60)
    if info.returncode != 0:
        return {None: info.stderr}
    files = {}
    for section in info.stdout.split(b"\n\n"):
        fields = dict(line.partition(b": ")[::2] for line in section.split(b"\n") if line)
        name = fields.get(b"content-disposition-filename") or fields.get(b"content-name")
        if not name or b"section" not in fields:
            continue
        with open(mail, "rb") as f:
            done = subprocess.run(["reformime", "-e", "-s", fields[b"section"].decode()],
                                  stdin=f, capture_output=True, timeout=60)
        files[name] = done.stdout if done.returncode == 0 else None
    return files


def extract(reader, raw, scratch):
    """{name: bytes} that `reader` saves from the mail `raw`; a reader that
    fails gives what it saved before it failed, and its error output under
    the key None."""
    if reader == "python":
        message = email.message_from_bytes(raw, policy=email.policy.default)
        if not message.is_multipart():
            return {}
        return {(p.get_filename() or "").encode(): p.get_payload(decode=True)
                for p in message.iter_attachments()}
    work = tempfile.mkdtemp(dir=scratch)
    mail = os.path.join(work, "mail.eml")
    with open(mail, "wb") as f:
        f.write(raw)
    out = os.path.join(work, "out")
    os.mkdir(out)
    if reader == "reformime":
        return reformime(mail)
    if reader == "mime-parser":
        command = ["perl", "-e", MIME_PARSER, mail, out]
    elif reader == "ripmime":
        command = ["ripmime", "-i", mail, "-d", out, "--no-nameless"]
    elif reader == "munpack":
        # -t: text parts too, also those without a name munpack reads (it
        # knows no RFC 2231 continuations).
        command = ["munpack", "-q", "-f", "-t", "-C", out, mail]
    else:
        raise ValueError(reader)
    done = subprocess.run(command, capture_output=True, timeout=60)
    files = files_in(out)
    if done.returncode != 0:
        files[None] = done.stderr + done.stdout
    return files


def main(paths):
    scratch = tempfile.mkdtemp(prefix="quor-readers-")
    try:
        for path in paths:
            with open(path, "rb") as f:
                raw = f.read()
            print(path)
            for reader in READERS:
                files = extract(reader, raw, scratch)
                print(f"  {reader}: " + ", ".join(
                    f"{k!r} ({len(v)} bytes)" for k, v in files.items()))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
