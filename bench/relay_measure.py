#!/usr/bin/env python3
"""One mail per sender through each relay set-up of the interop tests
(tests/interop/relay_setups.py, a private Postfix of this run's own): the
result, the seconds the sender took, its event-log entries (errors,
warnings) and the bytes it sent, counted by a proxy between it and Postfix.

    relay_measure.py --native build/native [--windows build/windows]
                     [--senders quor-a,quor-u,quor-win,curl,smtplib,msmtp,swaks]
                     [--cases postscreen,greeting_3s,...]

--native: a native build folder (quor-send, libquor_smtp.so,
libquor_smtp_u.so); --windows: a Windows x64 build folder (quor-send.exe and
the DLLs, run with its cmake/wine-run; start the Wine server first). The
peers run when installed: curl, Python's smtplib, msmtp, swaks. Every sender
gets the same mail (To bo@example.test, a subject and a short body; the
size cases a 400,000-byte attachment); postscreen gets a fresh instance per
sender, so that each meets an empty cache and the whole greet wait. Root
only (Postfix's master). Prints a Markdown table."""

import argparse
import email.message
import json
import os
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))
import relay_setups  # noqa: E402

CASES = ["postscreen", "greeting_3s", "rcpt_3s", "rcpt_8s", "strict_helo", "size_limit",
         "size_limit_tls"]
SENDERS = ["quor-a", "quor-u", "quor-win", "curl", "smtplib", "msmtp", "swaks"]
ATTACHMENT_BYTES = 400_000
FROM, TO = "ann@example.test", "bo@example.test"


class Run:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.attachment = os.path.join(work, "data.bin")
        with open(self.attachment, "wb") as f:
            f.write(os.urandom(ATTACHMENT_BYTES))

    def mail(self, case, sender):
        """The peers' mail, as Python's email package writes it."""
        m = email.message.EmailMessage()
        m["From"], m["To"], m["Subject"] = FROM, TO, f"{case} {sender}"
        m.set_content("Hallo")
        if case.startswith("size"):
            with open(self.attachment, "rb") as f:
                m.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                                 filename="data.bin")
        path = os.path.join(self.work, "mail.eml")
        with open(path, "wb") as f:
            f.write(bytes(m).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
        return path

    def send(self, case, sender, port, cert):
        """(result text, entries text) of one mail to 127.0.0.1:port."""
        tls = case == "size_limit_tls"
        host = "localhost" if tls else "127.0.0.1"
        if sender.startswith("quor"):
            return self.quor(case, sender, port, tls, cert)
        mail = self.mail(case, sender)
        if sender == "smtplib":
            try:
                with smtplib.SMTP(host, port, timeout=600) as s:
                    if tls:
                        s.starttls(context=ssl.create_default_context(cafile=cert))
                    with open(mail, "rb") as f:
                        s.sendmail(FROM, [TO], f.read())
                return "ok", ""
            except (smtplib.SMTPException, OSError) as e:
                return f"failed: {str(e)[:70]}", ""
        if sender == "curl":
            argv = ["curl", "-sS", "--url", f"smtp://{host}:{port}", "--mail-from", FROM,
                    "--mail-rcpt", TO, "--upload-file", mail]
            if tls:
                argv += ["--ssl-reqd", "--cacert", cert]
        elif sender == "msmtp":
            argv = ["msmtp", "--host", host, "--port", str(port), "--from", FROM,
                    "--auth=off", "--tls=" + ("on" if tls else "off")]
            if tls:
                argv += ["--tls-starttls=on", "--tls-trust-file=" + cert]
            argv += ["--", TO]
        elif sender == "swaks":
            argv = ["swaks", "--server", f"{host}:{port}", "--from", FROM, "--to", TO,
                    "--data", "@" + mail, "--silent", "2"]
            if tls:
                argv += ["--tls", "--tls-verify", "--tls-ca-path", cert]
        with open(mail, "rb") as f:
            done = subprocess.run(argv, stdin=f, capture_output=True, text=True, timeout=900)
        if done.returncode == 0:
            return "ok", ""
        why = (done.stderr or done.stdout).strip().splitlines()
        return f"failed ({done.returncode}): {why[-1][:70] if why else ''}", ""

    def quor(self, case, sender, port, tls, cert):
        windows = sender == "quor-win"
        build = self.args.windows if windows else self.args.native
        server = f"smtp+starttls://localhost:{port}" if tls else f"127.0.0.1:{port}"
        events = os.path.join(self.work, "events.jsonl")
        if os.path.exists(events):
            os.remove(events)
        netrc = os.path.join(self.work, "netrc")
        open(netrc, "w").close()
        os.chmod(netrc, 0o600)
        if windows:
            path = lambda p: "Z:" + os.path.abspath(p).replace("/", "\\")  # noqa: E731
            command = [os.path.join(HERE, "..", "cmake", "wine-run"),
                       os.path.join(build, "quor-send.exe")]
            library = path(os.path.join(build, "quor_smtp.dll"))
        else:
            path = os.path.abspath
            command = [os.path.join(build, "quor-send")]
            library = os.path.join(build, "libquor_smtp_u.so" if sender == "quor-u"
                                   else "libquor_smtp.so")
        argv = command + ["-v", "--server", server, "--from", FROM, "--to", TO,
                          "--subject", f"{case} {sender}", "--message", "Hallo",
                          "--library", library]
        if sender == "quor-u":
            argv.append("--wide")
        if case.startswith("size"):
            argv += ["--attach", path(self.attachment)]
        env = dict(os.environ, QUOR_SMTP_EVENT_LOG=events, NETRC=netrc, SSL_CERT_FILE=cert,
                   WINEDEBUG="-all", LC_ALL="C.UTF-8")
        done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=900)
        severities = [line.split()[1] for line in done.stderr.splitlines()
                      if line.startswith("QUOR_SMTP[")]
        if not windows and os.path.exists(events):
            with open(events) as f:
                types = [json.loads(line)["type"] for line in f]
            severities = [{1: "error", 2: "warning"}.get(t, "other") for t in types]
        entries = f"{severities.count('error')} E, {severities.count('warning')} W"
        return done.stdout.strip().split(":")[0], entries


def measure(run, postfix, case, sender):
    proxy = relay_setups.CountingProxy(postfix[case].port)
    started = time.monotonic()
    try:
        result, entries = run.send(case, sender, proxy.port, postfix.certificate.cert)
    finally:
        seconds = time.monotonic() - started
        proxy.close()
    sent = sum(len(s) for s in proxy.sent)
    return f"| {case} | {sender} | {result} | {seconds:.2f} | {entries} | {sent:,} |"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--native", required=True)
    parser.add_argument("--windows")
    parser.add_argument("--senders", default=",".join(SENDERS))
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()
    senders = [s for s in args.senders.split(",")
               if (s != "quor-win" or args.windows)
               and (s not in ("curl", "msmtp", "swaks") or shutil.which(s))]
    work = tempfile.mkdtemp(prefix="quor-relay-measure-")
    os.chmod(work, 0o755)  # Postfix's daemons pass through it
    run = Run(args, work)
    print("| Set-up | Sender | Result | Seconds | Entries | Bytes sent |")
    print("|---|---|---|---|---|---|")
    try:
        for case in args.cases.split(","):
            # postscreen: an instance per sender, for an empty cache each.
            instances = [[s] for s in senders] if case == "postscreen" else [senders]
            for group in instances:
                root = tempfile.mkdtemp(dir=work)
                postfix = relay_setups.relay(root)
                postfix.start()
                try:
                    for sender in group:
                        print(measure(run, postfix, case, sender), flush=True)
                finally:
                    postfix.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
