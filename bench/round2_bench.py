#!/usr/bin/env python3
"""The figures that cannot flatter: every row is measured in interleaved
rounds (the senders' order turns every round), printed as median [min..max]
over the rounds, next to libcurl measured in the same rounds, and each target
is printed as met or MISSED.

    round2_bench.py --driver quor_send_bench --sink quor_smtp_sink --work-dir DIR
                    [--rounds 3] [--baseline-library OLD/libquor_smtp.so]
                    [--only small,server,delay,attach,tls]

Rows:
  small    the small plain mail (HELO session), wall and CPU per mail, as
           ratios to libcurl (targets: wall <= 1.05x, CPU <= 0.9x)
  server   server-limited throughput: one sink thread, 8 sending threads;
           mails/s and the ratio to libcurl (reported, no target)
  delay    a proxy that holds every byte from the server for 20 ms (one
           round trip), in front of aiosmtpd offering PIPELINING: round trips
           per mail (wall / 20 ms) and the client's waits for the server per
           mail, for 1, 5 and 50 recipients, plain (HELO) and STARTTLS
           (target: over STARTTLS at most 7 SMTP replies waited for whatever
           the recipients: the waits less the TLS 1.3 handshake's one)
  attach   1 MiB and 100 MiB attachments (--attach-sizes 1,10,100 for others),
           one mail per fresh process: wall and
           CPU of the call, and the process's peak RSS and minor page faults
           (/usr/bin/time -v); libcurl sends the same bytes from memory
           (curl), builds the MIME message from the file read into memory
           (curl-mime) or streams the file (curl-mime-file)
           (target at 100 MiB: wall <= 1.5x libcurl; with --baseline-library,
           peak RSS <= that library's)
  tls      the small mail over STARTTLS and smtps against aiosmtpd, with a
           one-certificate CA file and with the system's default trust store
           (Debian's bundle with the test CA appended), ratio to libcurl with
           a new easy handle per mail (target, default store: <= 0.4x)

Results also go to DIR/round2.json."""
import argparse
import asyncio
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "tls"))
sys.path.insert(0, HERE)
from run_bench import Sink, make_attachment, write_unstuffed  # noqa: E402

MiB = 1024 * 1024
DELAY_MS = 20
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# The name the test certificates are made for.
TLS_HOST = "localhost"


def spread(values, digits=2, unit=""):
    """median [min..max]"""
    f = f"{{:.{digits}f}}"
    return (f"{f.format(statistics.median(values))}{unit} "
            f"[{f.format(min(values))}..{f.format(max(values))}]")


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


def rotated(items, r):
    return items[r % len(items):] + items[:r % len(items)]


class LatencyProxy:
    """A TCP proxy on loopback that passes the client's bytes on at once and
    holds every chunk from the server for `delay_ms` (kept in order), so that
    each wait for the server costs one round trip. It counts the client's
    waits: a send (or its close) that comes at least 0.9 of the delay after
    the client's previous send (or after the connect) followed a wait for the
    server, since nothing the server sent could have reached it sooner."""

    def __init__(self, backend_port, delay_ms=DELAY_MS):
        self.backend_port = backend_port
        self.delay = delay_ms / 1000.0
        self.waits = 0
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        self.ready.wait()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._client, "127.0.0.1", 0))
        self.port = self.server.sockets[0].getsockname()[1]
        self.ready.set()
        self.loop.run_forever()

    async def _client(self, client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1",
                                                                         self.backend_port)
        except OSError:
            client_writer.close()
            return
        queue = asyncio.Queue()
        last = self.loop.time()

        def client_event():
            nonlocal last
            now = self.loop.time()
            if now - last >= 0.9 * self.delay:
                self.waits += 1
            last = now

        async def upstream():
            while data := await client_reader.read(65536):
                client_event()
                server_writer.write(data)
                await server_writer.drain()
            client_event()  # the close, after the last reply
            server_writer.close()

        async def downstream():
            while data := await server_reader.read(65536):
                await queue.put((self.loop.time() + self.delay, data))
            await queue.put((self.loop.time() + self.delay, b""))

        async def deliver():
            while True:
                due, data = await queue.get()
                wait = due - self.loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    break
                client_writer.write(data)
                await client_writer.drain()
            client_writer.close()

        try:
            await asyncio.gather(upstream(), downstream(), deliver())
        except (ConnectionError, OSError):
            pass
        finally:
            client_writer.close()
            server_writer.close()

    def close(self):
        async def shutdown():
            self.server.close()
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        asyncio.run_coroutine_threadsafe(shutdown(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work_dir)
        os.makedirs(self.work, exist_ok=True)
        self.env = dict(os.environ, QUOR_SMTP_EVENT_LOG=os.path.join(self.work, "events.jsonl"))
        self.results = {}
        self._prebuilt = {}
        self.misses = 0

    # -- running the driver ---------------------------------------------------
    def drive(self, sender, server, count=1, warmup=0, attach=None, recipients=1, env=None,
              library=None, timed=False):
        command = [self.args.driver, "mail", "--sender", sender, "--server", server,
                   "--count", str(count), "--warmup", str(warmup),
                   "--recipients", str(recipients)]
        if sender == "curl":
            command += ["--prebuilt", self.prebuilt(attach)]
        elif attach:
            command += ["--attach", attach]
        if library:
            command += ["--library", library]
        if timed:
            command = ["/usr/bin/time", "-v"] + command
        done = subprocess.run(command, capture_output=True, text=True, env=env or self.env,
                              timeout=900)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed: {done.stderr[-2000:]}")
        out = json.loads(done.stdout.strip().splitlines()[-1])
        if out["failures"]:
            raise RuntimeError(f"{sender}: {out['failures']} mails failed: {done.stderr[-2000:]}")
        if timed:
            out["peak_rss_kib"] = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)",
                                                done.stderr).group(1))
            out["minor_faults"] = int(re.search(r"Minor \(reclaiming a frame\) page faults: (\d+)",
                                                done.stderr).group(1))
        return out

    def prebuilt(self, attach):
        """What QuorSendMail puts on the wire for the small mail (with the
        attachment), as the sink captured it, without the dot-stuffing."""
        if attach in self._prebuilt:
            return self._prebuilt[attach]
        name = os.path.basename(attach) if attach else "small"
        captured = os.path.join(self.work, f"captured-{name}.eml")
        if os.path.exists(captured):
            os.remove(captured)
        with Sink(self.args.sink, threads=1, capture=captured) as sink:
            self.drive("quor-a", sink.server, attach=attach)
        path = os.path.join(self.work, f"prebuilt-{name}.eml")
        write_unstuffed(captured, path)
        self._prebuilt[attach] = path
        return path

    # -- rows -----------------------------------------------------------------
    def small(self):
        senders = ["quor-a", "quor-u", "curl"]
        rounds = {s: [] for s in senders}  # per round: (median wall, median CPU)
        with Sink(self.args.sink, threads=4) as sink:
            for r in range(self.args.rounds):
                for sender in rotated(senders, r):
                    out = self.drive(sender, sink.server, count=30, warmup=2)
                    rounds[sender].append((statistics.median(out["wall_ns"]) / 1e6,
                                           statistics.median(out["cpu_ns"]) / 1e6))
        print(f"\nsmall plain mail (HELO session), per mail, {self.args.rounds} rounds of 30 mails")
        row = {}
        for sender in senders:
            wall = [w for w, _ in rounds[sender]]
            cpu = [c for _, c in rounds[sender]]
            line = f"  {sender:7} wall {spread(wall, 3, ' ms')}  CPU {spread(cpu, 3, ' ms')}"
            row[sender] = {"wall_ms": wall, "cpu_ms": cpu}
            if sender != "curl":
                wr = [a / b for a, b in zip(wall, (w for w, _ in rounds["curl"]))]
                cr = [a / b for a, b in zip(cpu, (c for _, c in rounds["curl"]))]
                row[sender].update(wall_ratio=wr, cpu_ratio=cr)
                line += (f"   wall/curl {spread(wr, 2, 'x')} ({verdict(statistics.median(wr), 1.05)}"
                         f" <= 1.05x)  CPU/curl {spread(cr, 2, 'x')} "
                         f"({verdict(statistics.median(cr), 0.9)} <= 0.9x)")
                self.misses += statistics.median(wr) > 1.05
                self.misses += statistics.median(cr) > 0.9
            print(line)
        self.results["small"] = row

    def server_limited(self):
        senders = ["quor-a", "quor-u", "curl"]
        rates = {s: [] for s in senders}
        seconds = 2.0
        with Sink(self.args.sink, threads=1) as sink:
            for r in range(self.args.rounds):
                for sender in rotated(senders, r):
                    command = [self.args.driver, "throughput", "--sender", sender, "--server",
                               sink.server, "--threads", "8", "--seconds", str(seconds)]
                    if sender == "curl":
                        command += ["--prebuilt", self.prebuilt(None)]
                    done = subprocess.run(command, capture_output=True, text=True, env=self.env,
                                          timeout=120, check=True)
                    out = json.loads(done.stdout.strip().splitlines()[-1])
                    rates[sender].append(out["mails"] / out["seconds"])
        print(f"\nserver-limited: one sink thread, 8 sending threads, {seconds:.0f} s per "
              f"sender and round, {self.args.rounds} rounds")
        row = {}
        for sender in senders:
            line = f"  {sender:7} {spread(rates[sender], 0, ' mails/s')}"
            row[sender] = {"mails_per_s": rates[sender]}
            if sender != "curl":
                ratio = [a / b for a, b in zip(rates[sender], rates["curl"])]
                row[sender]["ratio"] = ratio
                line += f"   {spread(ratio, 2, 'x')} libcurl (reported, no target)"
            print(line)
        self.results["server_limited"] = row

    def certificates(self):
        from tlsfixture import Certificates  # noqa: E402
        if not hasattr(self, "_certs"):
            self._certs = Certificates(os.path.join(self.work, "certs"))
        return self._certs

    def tls_env(self, store):
        """The environment for a TLS sender: SSL_CERT_FILE is the one-CA file,
        or the system's bundle with the test CA appended; no login."""
        certs = self.certificates()
        ca = certs.ca
        if store == "default":
            ca = os.path.join(self.work, "default-store-plus-test-ca.pem")
            with open(ca, "wb") as out:
                for part in (SYSTEM_BUNDLE, certs.ca):
                    with open(part, "rb") as f:
                        out.write(f.read())
        netrc = os.path.join(self.work, "netrc-empty")
        open(netrc, "w").close()
        os.chmod(netrc, 0o600)
        return dict(self.env, SSL_CERT_FILE=ca, NETRC=netrc)

    def delay(self):
        from tls_servers import AioServer  # noqa: E402
        senders = ["quor-a", "curl"]
        counts = (1, 5, 50)
        row = {}
        print(f"\ndelayed replies: every server byte {DELAY_MS} ms late, aiosmtpd offering "
              f"PIPELINING; per mail, {self.args.rounds} rounds of 2 mails")
        for mode, scheme in (("plain", ""), ("starttls", "smtp+starttls://")):
            env = self.tls_env("one") if mode == "starttls" else self.env
            with AioServer(os.path.join(self.work, "Maildir-delay-" + mode), self.certificates(),
                           mode, pipelining=True) as server:
                proxy = LatencyProxy(server.port)
                try:
                    host = (f"{scheme}{TLS_HOST}:{proxy.port}" if scheme
                            else f"127.0.0.1:{proxy.port}")
                    figures = {(s, n): {"trips": [], "waits": []} for s in senders for n in counts}
                    for r in range(self.args.rounds):
                        for n in counts:
                            for sender in rotated(senders, r):
                                before = proxy.waits
                                out = self.drive(sender, host, count=2, recipients=n, env=env)
                                mails = len(out["wall_ns"])
                                figures[(sender, n)]["trips"].append(
                                    statistics.median(out["wall_ns"]) / 1e6 / DELAY_MS)
                                figures[(sender, n)]["waits"].append(
                                    (proxy.waits - before) / mails)
                finally:
                    proxy.close()
            print(f"  {mode}:")
            for sender in senders:
                for n in counts:
                    f = figures[(sender, n)]
                    line = (f"    {sender:7} {n:2} recipients: round trips {spread(f['trips'], 1)}"
                            f"  waits {spread(f['waits'], 1)}")
                    if mode == "starttls" and sender == "quor-a":
                        replies = statistics.median(f["waits"]) - 1  # the TLS 1.3 handshake's
                        line += f"  SMTP replies waited for {replies:.0f} ({verdict(replies, 7)} <= 7)"
                        self.misses += replies > 7
                    print(line)
                    row[f"{mode}/{sender}/{n}"] = f
        self.results["delay"] = row

    def attach(self):
        variants = [("quor-a", None), ("quor-u", None), ("curl", None), ("curl-mime", None),
                    ("curl-mime-file", None)]
        if self.args.baseline_library:
            variants.insert(1, ("quor-a", self.args.baseline_library))
        name = lambda v: v[0] + (" (baseline)" if v[1] else "")
        row = {}
        print(f"\nattachments, one mail per fresh process, {self.args.rounds} rounds")
        with Sink(self.args.sink, threads=2) as sink:
            for size in (int(float(n) * MiB) for n in self.args.attach_sizes.split(",")):
                path = make_attachment(self.work, size)
                self.prebuilt(path)
                got = {name(v): {"wall": [], "cpu": [], "rss": [], "faults": []} for v in variants}
                for r in range(self.args.rounds):
                    for v in rotated(variants, r):
                        out = self.drive(v[0], sink.server, attach=path, library=v[1], timed=True)
                        g = got[name(v)]
                        g["wall"].append(out["wall_ns"][0] / 1e6)
                        g["cpu"].append(out["cpu_ns"][0] / 1e6)
                        g["rss"].append(out["peak_rss_kib"] / 1024)
                        g["faults"].append(out["minor_faults"])
                print(f"  {size // MiB} MiB:")
                curl = got["curl"]
                for key, g in got.items():
                    line = (f"    {key:18} wall {spread(g['wall'], 1, ' ms')}  CPU "
                            f"{spread(g['cpu'], 1, ' ms')}  peak RSS {spread(g['rss'], 1, ' MiB')}"
                            f"  minor faults {spread(g['faults'], 0)}")
                    if key.startswith("quor"):
                        ratio = [a / b for a, b in zip(g["wall"], curl["wall"])]
                        g["wall_ratio"] = ratio
                        line += f"  wall/curl {spread(ratio, 2, 'x')}"
                        mime = [a / b for a, b in zip(g["wall"], got["curl-mime"]["wall"])]
                        g["wall_ratio_mime"] = mime
                        line += f"  wall/curl-mime {spread(mime, 2, 'x')}"
                        if size == 100 * MiB and key == "quor-a":
                            line += f" ({verdict(statistics.median(ratio), 1.5)} <= 1.5x)"
                            self.misses += statistics.median(ratio) > 1.5
                            base = got.get("quor-a (baseline)")
                            if base:
                                ok = max(g["rss"]) <= min(base["rss"]) * 1.01
                                line += f", peak RSS {'met' if ok else 'MISSED'} <= baseline's"
                                self.misses += not ok
                    print(line)
                row[f"{size // MiB}MiB"] = got
        self.results["attach"] = row

    def tls(self):
        from tls_servers import AioServer  # noqa: E402
        senders = ["quor-a", "quor-u", "curl"]
        row = {}
        print(f"\nTLS small mail, {self.args.rounds} rounds of 10 mails, libcurl with a new "
              "handle per mail")
        for store in ("one", "default"):
            env = self.tls_env(store)
            for mode, scheme in (("starttls", "smtp+starttls"), ("implicit", "smtps")):
                with AioServer(os.path.join(self.work, f"Maildir-tls-{mode}-{store}"),
                               self.certificates(), mode) as server:
                    url = f"{scheme}://{TLS_HOST}:{server.port}"
                    walls = {s: [] for s in senders}
                    for r in range(self.args.rounds):
                        for sender in rotated(senders, r):
                            out = self.drive(sender, url, count=10, warmup=1, env=env)
                            walls[sender].append(statistics.median(out["wall_ns"]) / 1e6)
                label = "one-CA file" if store == "one" else "default store + test CA"
                print(f"  {scheme}, {label}:")
                for sender in senders:
                    line = f"    {sender:7} {spread(walls[sender], 2, ' ms')}"
                    if sender != "curl":
                        ratio = [a / b for a, b in zip(walls[sender], walls["curl"])]
                        line += f"  {spread(ratio, 2, 'x')} libcurl"
                        if store == "default":
                            line += f" ({verdict(statistics.median(ratio), 0.4)} <= 0.4x)"
                            self.misses += statistics.median(ratio) > 0.4
                    print(line)
                row[f"{scheme}/{store}"] = walls
        self.results["tls"] = row


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--sink", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline-library")
    parser.add_argument("--only", default="small,server,delay,attach,tls")
    parser.add_argument("--attach-sizes", default="1,100",
                        help="the attach row's file sizes in MiB, comma-separated")
    args = parser.parse_args()
    if args.rounds < 3:
        parser.error("at least 3 rounds: a spread needs them")
    bench = Bench(args)
    load = os.getloadavg()
    started = datetime.datetime.now(datetime.timezone.utc)
    begun = time.monotonic()
    print(f"== {started:%Y-%m-%d %H:%M} UTC, load average {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f}, {os.cpu_count()} CPUs")
    print("== " + " ".join(sys.argv))
    parts = {"small": bench.small, "server": bench.server_limited, "delay": bench.delay,
             "attach": bench.attach, "tls": bench.tls}
    for part in args.only.split(","):
        parts[part]()
    end = os.getloadavg()
    print(f"\n== load average at the end {end[0]:.2f} {end[1]:.2f} {end[2]:.2f}; "
          f"{bench.misses} target(s) MISSED; {time.monotonic() - begun:.0f} s")
    bench.results.update(date=f"{started:%Y-%m-%d %H:%M} UTC", load=[load, end],
                         command=sys.argv, misses=bench.misses)
    with open(os.path.join(bench.work, "round2.json"), "w") as file:
        json.dump(bench.results, file, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
