#!/usr/bin/python3
"""Result code and wall time of quor-send in the connect phase's hard cases.

  unshare -n -m scripts/measure-connect.py [--wine WINE] QUOR_SEND LIBRARY [--wide]

Must run as root inside a private network and mount namespace (the command
above): it brings up that namespace's loopback, binds its own /etc/hosts and,
for the black hole, adds an nftables rule there. Nothing outside changes.

Cases:
  pair         quor-pair.test:P, 127.0.0.1 (first, refuses) and 127.0.0.2
  ipv6_port    [::1]:P, a server on ::1
  ipv6_bare    ::1, a server on [::1]:25
  black_hole   127.0.0.1:P with every SYN to P dropped (nftables)
  full_queue   127.0.0.1:P, a listener whose accept queue is full
Each prints: case, result code, wall seconds.
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time


def serve(listener):
    """A minimal well-behaved SMTP server on `listener`, one thread per client."""
    def session(conn):
        with conn:
            f = conn.makefile("rb")
            conn.sendall(b"220 measure ready\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                verb = line.split(b" ")[0].split(b":")[0].strip().upper()
                if verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    while f.readline() not in (b".\r\n", b""):
                        pass
                    conn.sendall(b"250 accepted\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")

    def loop():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=session, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def listen(family, address, port=0, backlog=16):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(backlog)
    return s


def run(args, server):
    command = ([args.wine] if args.wine else []) + [
        args.quor_send, "--library", args.library, "--server", server,
        "--from", "ann@example.org", "--to", "bo@example.org", "--subject", "measure"]
    if args.wide:
        command.append("--wide")
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True)
    took = time.monotonic() - start
    result = done.stdout.strip().split()[0].rstrip(":") if done.stdout.strip() else "?"
    return result, took, done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine")
    parser.add_argument("quor_send")
    parser.add_argument("library")
    parser.add_argument("--wide", action="store_true")
    parser.add_argument("--cases", default="pair,ipv6_port,ipv6_bare,black_hole,full_queue")
    args = parser.parse_args()
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    hosts = tempfile.NamedTemporaryFile("w", delete=False)
    with open("/etc/hosts") as f:
        hosts.write(f.read())
    hosts.write("127.0.0.1 quor-pair.test\n127.0.0.2 quor-pair.test\n")
    hosts.close()
    subprocess.run(["mount", "--bind", hosts.name, "/etc/hosts"], check=True)

    for case in args.cases.split(","):
        if case == "pair":
            s = listen(socket.AF_INET, "127.0.0.2")
            serve(s)
            server = "quor-pair.test:%d" % s.getsockname()[1]
        elif case == "ipv6_port":
            s = listen(socket.AF_INET6, "::1")
            serve(s)
            server = "[::1]:%d" % s.getsockname()[1]
        elif case == "ipv6_bare":
            s = listen(socket.AF_INET6, "::1", 25)
            serve(s)
            server = "::1"
        elif case == "black_hole":
            s = listen(socket.AF_INET, "127.0.0.1")
            port = s.getsockname()[1]
            subprocess.run(["nft", "add table inet quor"], check=True)
            subprocess.run(["nft", "add chain inet quor input "
                            "{ type filter hook input priority 0; }"], check=True)
            subprocess.run(["nft", "add rule inet quor input tcp dport %d tcp flags syn drop"
                            % port], check=True)
            server = "127.0.0.1:%d" % port
        elif case == "full_queue":
            s = listen(socket.AF_INET, "127.0.0.1", backlog=0)
            port = s.getsockname()[1]
            held = []
            while True:
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", port))
                held.append(c)
                if not select.select([], [c], [], 1.0)[1]:
                    break
            server = "127.0.0.1:%d" % port
        else:
            sys.exit("unknown case " + case)
        result, took, done = run(args, server)
        print("%-10s %-22s result %-4s %.2f s" % (case, server, result, took), flush=True)
        if case == "black_hole":
            subprocess.run(["nft", "delete", "table", "inet", "quor"], check=True)
        s.close()
    subprocess.run(["umount", "/etc/hosts"])
    os.unlink(hosts.name)


if __name__ == "__main__":
    main()
