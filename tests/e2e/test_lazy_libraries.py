#!/usr/bin/python3
"""OpenSSL and libidn2 are loaded at their first use, not with the library.

    test_lazy_libraries.py --emulator '' LIBRARY WIDE

A fresh Python process (which maps none of them itself, checked first) loads
LIBRARY with ctypes and, against a loopback SMTP responder of its own:
  1. sends a plain ASCII mail: it is accepted, and libssl, libcrypto and
     libidn2 are still not mapped;
  2. sends to a recipient of a non-ASCII domain (the responder offers no
     SMTPUTF8, so the domain goes out in its ASCII form): accepted, with the
     domain as xn--bcher-kva.example on the wire, and libidn2 now mapped;
  3. asks for smtps:// from the same plain responder: the handshake fails, and
     libssl and libcrypto are now mapped.
Then (as root, in a private mount namespace) again with libssl.so.3 and
libidn2.so.0 made unloadable: the plain mail is still sent; the non-ASCII
domain and the TLS session fail with ENOSYS (38) in their entries.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

CHILD = r'''
import ctypes, socket, sys, threading

library, wide, missing = sys.argv[1], sys.argv[2] == "1", sys.argv[3] == "missing"
WATCHED = ("libssl.so", "libcrypto.so", "libidn2.so")

def mapped():
    with open("/proc/self/maps") as maps:
        text = maps.read()
    return {name for name in WATCHED if name in text}

assert not mapped(), "the host maps %s already" % mapped()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
port = listener.getsockname()[1]
wire = []

def serve():
    while True:
        connection, _ = listener.accept()
        try:
            answer(connection)
        except (OSError, ValueError):
            pass  # the TLS attempt's ClientHello, or its reset

def answer(connection):
    with connection, connection.makefile("rb") as lines:
        connection.sendall(b"220 responder\r\n")
        data = False
        for line in lines:
            wire.append(line)
            if data:
                if line == b".\r\n":
                    data = False
                    connection.sendall(b"250 queued\r\n")
                continue
            verb = line[:4].upper()
            if verb in (b"EHLO", b"HELO"):
                connection.sendall(b"250 responder\r\n")
            elif verb == b"DATA":
                data = True
                connection.sendall(b"354 go on\r\n")
            elif verb == b"QUIT":
                connection.sendall(b"221 bye\r\n")
                break
            else:
                connection.sendall(b"250 ok\r\n")

threading.Thread(target=serve, daemon=True).start()
quor = ctypes.CDLL(library)

def text(value):
    if value is None:
        return None
    return value.encode("utf-16-le") + b"\0\0" if wide else value.encode()

def send(server, to):
    args = [text(v) for v in (server, "Ann <ann@example.test>", to, "Lazy", "Hello.", None,
                              None, None, None)]
    return quor.QuorSendMail(*[ctypes.c_char_p(a) for a in args], ctypes.c_ubyte(0),
                             ctypes.c_ubyte(0))

server = "127.0.0.1:%d" % port
assert send(server, "bo@example.test") == 0, "the plain mail failed"
if missing:
    log = open(sys.argv[4]).read
    assert send(server, "bo@b\u00fccher.example") != 0, "a non-ASCII domain without libidn2"
    assert "IdnToAscii returned (38)" in log(), log()
    assert send("smtps://127.0.0.1:%d" % port, "bo@example.test") != 0, "TLS without libssl"
    assert "The TLS library returned (38)" in log(), log()
    print("ok")
    sys.exit(0)
assert not mapped(), "a plain ASCII mail mapped %s" % mapped()

assert send(server, "bo@b\u00fccher.example") == 0, "the mail to a non-ASCII domain failed"
assert any(b"<bo@xn--bcher-kva.example>" in line for line in wire), wire
assert mapped() == {"libidn2.so"}, "after a non-ASCII domain: %s" % mapped()

assert send("smtps://127.0.0.1:%d" % port, "bo@example.test") != 0, "TLS from a plain server"
assert mapped() == set(WATCHED), "after a TLS session: %s" % mapped()
print("ok")
'''


def files_of(soname):
    """The files the loader may find for `soname` (one per architecture)."""
    listed = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True,
                            check=True).stdout
    found = re.findall(r"^\s*" + re.escape(soname) + r" \([^)]*\) => (\S+)$", listed,
                       re.MULTILINE)
    return sorted({os.path.realpath(path) for path in found})


def sanitizer_runtimes(library):
    """The sanitizer runtimes an instrumented build of the library needs, in
    ldd's order: Python does not link them, so they are preloaded."""
    listed = subprocess.run(["ldd", library], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*lib(?:asan|ubsan|tsan|lsan)\.so\.\d+ => (\S+)", listed, re.MULTILINE)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("library")
    parser.add_argument("wide")
    args = parser.parse_args()
    args.library = os.path.abspath(args.library)  # a bare name would be searched for
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, QUOR_SMTP_EVENT_LOG=os.path.join(work, "events.jsonl"))
        runtimes = sanitizer_runtimes(args.library)
        if runtimes:
            env["LD_PRELOAD"] = env["QUOR_PRELOAD"] = " ".join(runtimes)
            # Python's own allocations at exit are not the library's.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        log = env["QUOR_SMTP_EVENT_LOG"]
        # -S -E: no site packages or start-up hooks that could load OpenSSL.
        child = [sys.executable, "-S", "-E", "-c", CHILD, args.library, args.wide]
        runs = [("present", child + ["present", log])]
        if os.geteuid() == 0 and shutil.which("unshare"):
            masked = " && ".join(f"mount --bind /dev/null {path}"
                                 for name in ("libssl.so.3", "libidn2.so.0")
                                 for path in files_of(name))
            # The sanitizer runtime is for Python alone: preloaded into sh or
            # mount, ThreadSanitizer's crashes them.
            runs.append(("missing", ["unshare", "-m", "sh", "-c",
                                     masked + ' && exec env LD_PRELOAD="$QUOR_PRELOAD" "$@"',
                                     "sh"] + child + ["missing", log]))
        else:
            print("not root: the run without the libraries is skipped")
        failed = 0
        for name, command in runs:
            run_env = env if name == "present" else {k: v for k, v in env.items()
                                                       if k != "LD_PRELOAD"}
            done = subprocess.run(command, capture_output=True, text=True, env=run_env,
                                  timeout=120)
            ok = done.returncode == 0 and done.stdout.strip() == "ok"
            print(f"{name}: {'ok' if ok else 'FAILED'}")
            if not ok:
                sys.stdout.write(done.stdout)
                sys.stderr.write(done.stderr)
            failed += not ok
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
