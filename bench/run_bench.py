#!/usr/bin/env python3
"""Measures QuorSendMail side by side with libcurl and smtplib on a loopback
sink, in interleaved rounds, and prints each figure with its ratio.

    run_bench.py --sink quor_smtp_sink --driver quor_send_bench --work-dir DIR
                 [--micro quor_message_bench] [--quick] [--smoke]

Figures:
  per mail    median wall and CPU time of one mail (small; 1, 10, 100 MiB
              attachment) for quor-a, quor-u (the two builds), curl, smtplib;
              the ratios quor/curl and quor/smtplib
  throughput  mails/s at 1, 8 and 32 sending threads, ratio to curl
  waiting     CPU seconds per wall second of a process against a silent
              server (its first 3 s: QuorSendMail waits up to 5 minutes for
              a greeting) and one that answers every command after 50 ms
  memory      peak RSS of a process sending one 100 MiB attachment
  base64      EncodeBase64 over EVP_EncodeBlock (with --micro)

libcurl and smtplib send the bytes QuorSendMail put on the wire, captured by
the sink and held in memory before the timed calls. --smoke sends one mail
through every sender and checks that the sink counted them (a CTest test).
Results also go to DIR/results.json and DIR/results.md."""
import argparse
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time

MiB = 1024 * 1024
QUOR = ["quor-a", "quor-u"]
SENDERS = QUOR + ["curl", "smtplib"]
HERE = os.path.dirname(os.path.abspath(__file__))


def write_unstuffed(captured, path):
    """Writes the data the sink captured to `path` without its dot-stuffing:
    what libcurl is given to send, so that both send the same bytes."""
    with open(captured, "rb") as file:
        data = file.read()
    if data.startswith(b".."):
        data = data[1:]
    data = data.replace(b"\r\n..", b"\r\n.")
    with open(path, "wb") as file:
        file.write(data)


def make_attachment(work, size):
    """A file of `size` random bytes (whole MiB) in `work`, made once."""
    path = os.path.join(work, f"attachment-{size // MiB}MiB.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        with open(path, "wb") as file:
            for _ in range(size // MiB):
                file.write(os.urandom(MiB))
    return path


class Sink:
    """quor_smtp_sink in a process of its own."""

    def __init__(self, path, mode="answer", threads=4, delay_ms=50, capture=None):
        command = [path, "--mode", mode, "--threads", str(threads), "--delay-ms", str(delay_ms)]
        if capture:
            command += ["--capture", capture]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "port":
            self.process.kill()
            raise RuntimeError("the sink did not start")
        self.server = "127.0.0.1:" + line[1]
        self.mails = None

    def cpu_seconds(self):
        """(user, kernel) CPU seconds of the sink so far."""
        with open(f"/proc/{self.process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tick, int(fields[12]) / tick

    def stop(self):
        if self.mails is None:
            self.process.send_signal(signal.SIGTERM)
            out = self.process.communicate(timeout=30)[0].split()
            self.mails = int(out[1]) if len(out) >= 2 and out[0] == "mails" else -1
        return self.mails

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work_dir)
        os.makedirs(self.work, exist_ok=True)
        self.env = dict(os.environ)
        # Failures are logged to a file of our own, not to the system's log.
        self.env["QUOR_SMTP_EVENT_LOG"] = os.path.join(self.work, "events.jsonl")
        self.results = {}

    def run(self, command, allow_failure=False):
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True, env=self.env, timeout=600)
        if done.returncode != 0 and not allow_failure:
            raise RuntimeError(f"{' '.join(command)} failed ({done.returncode}); "
                               f"see {self.env['QUOR_SMTP_EVENT_LOG']}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    def send(self, sender, server, count=1, warmup=0, attach=None, prebuilt=None,
             allow_failure=False):
        if sender == "smtplib":
            command = [sys.executable, os.path.join(HERE, "driver", "smtplib_bench.py"),
                       "--server", server, "--prebuilt", prebuilt]
        else:
            command = [self.args.driver, "mail", "--sender", sender, "--server", server]
            if sender == "curl":
                command += ["--prebuilt", prebuilt]
            elif attach:
                command += ["--attach", attach]
            if allow_failure:
                command.append("--allow-failure")
        command += ["--count", str(count), "--warmup", str(warmup)]
        return self.run(command, allow_failure)

    def throughput(self, sender, server, threads, seconds, prebuilt):
        command = [self.args.driver, "throughput", "--sender", sender, "--server", server,
                   "--threads", str(threads), "--seconds", str(seconds)]
        if sender == "curl":
            command += ["--prebuilt", prebuilt]
        return self.run(command)

    # -- the message ---------------------------------------------------------
    def attachment(self, size):
        return make_attachment(self.work, size)

    def prebuild(self, name, attach):
        """The data QuorSendMail sends, as the sink received it, un-stuffed."""
        captured = os.path.join(self.work, f"captured-{name}.eml")
        if os.path.exists(captured):
            os.remove(captured)
        with Sink(self.args.sink, threads=1, capture=captured) as sink:
            self.send("quor-a", sink.server, attach=attach)
        prebuilt = os.path.join(self.work, f"prebuilt-{name}.eml")
        write_unstuffed(captured, prebuilt)
        return prebuilt

    # -- figures -------------------------------------------------------------
    def per_mail(self, cases):
        figures = {}
        for name, size, rounds, count, warmup in cases:
            attach = self.attachment(size) if size else None
            prebuilt = self.prebuild(name, attach)
            samples = {s: {"wall": [], "cpu": [], "rss": []} for s in SENDERS}
            rounds_wall = []  # per round: sender -> median wall
            sent = 0
            with Sink(self.args.sink) as sink:
                cpu0 = sink.cpu_seconds()
                for r in range(rounds):
                    order = SENDERS[r % len(SENDERS):] + SENDERS[:r % len(SENDERS)]
                    rounds_wall.append({})
                    for sender in order:
                        out = self.send(sender, sink.server, count, warmup, attach, prebuilt)
                        rounds_wall[-1][sender] = statistics.median(out["wall_ns"])
                        samples[sender]["wall"] += out["wall_ns"]
                        samples[sender]["cpu"] += out["cpu_ns"]
                        samples[sender]["rss"].append(out["max_rss_kib"])
                        sent += count + warmup
                sink_cpu = sink_cpu_ms(cpu0, sink.cpu_seconds(), sent)
                received = sink.stop()
            if received != sent:
                raise RuntimeError(f"the sink counted {received} mails, {sent} were sent")
            figure = {s: {"wall_ms": statistics.median(v["wall"]) / 1e6,
                          "cpu_ms": statistics.median(v["cpu"]) / 1e6,
                          "max_rss_kib": statistics.median(v["rss"]),
                          "mails": len(v["wall"])} for s, v in samples.items()}
            # The spread of the wall ratio over the rounds shows how steady the machine was.
            figure["round_wall_over_curl"] = {q: [w[q] / w["curl"] for w in rounds_wall] for q in QUOR}
            figure["sink_cpu_ms_per_mail"] = sink_cpu
            figure["attachment_bytes"] = size
            figures[name] = figure
            self.print_per_mail(name, figure)
        self.results["per_mail"] = figures

    def print_per_mail(self, name, figure):
        user, kernel = figure["sink_cpu_ms_per_mail"]
        print(f"\n{name}: median per mail ({figure['quor-a']['mails']} mails per sender; "
              f"sink CPU per mail {user:.3f} ms user, {kernel:.3f} ms kernel)")
        print(f"  {'sender':8} {'wall ms':>10} {'CPU ms':>10}   {'wall/curl':>9} {'CPU/curl':>9}"
              f" {'wall/smtplib':>12} {'CPU/smtplib':>11}")
        curl, py = figure["curl"], figure["smtplib"]
        for sender in SENDERS:
            f = figure[sender]
            line = f"  {sender:8} {f['wall_ms']:10.3f} {f['cpu_ms']:10.3f}"
            if sender in QUOR:
                line += (f"   {f['wall_ms'] / curl['wall_ms']:9.2f} {f['cpu_ms'] / curl['cpu_ms']:9.2f}"
                         f" {f['wall_ms'] / py['wall_ms']:12.2f} {f['cpu_ms'] / py['cpu_ms']:11.2f}")
            print(line)
        print("  wall/curl in each round: " + "; ".join(
            f"{q} {min(r):.2f}-{max(r):.2f}x" for q, r in figure["round_wall_over_curl"].items()))

    def throughputs(self, thread_counts, seconds, rounds):
        prebuilt = self.prebuild("small", None)
        senders = QUOR + ["curl"]
        figures = {}
        print(f"\nthroughput: mails/s, {rounds} rounds of {seconds} s per sender and thread count")
        for threads in thread_counts:
            totals = {s: [0, 0.0] for s in senders}
            with Sink(self.args.sink, threads=self.args.sink_threads) as sink:
                cpu0 = sink.cpu_seconds()
                for r in range(rounds):
                    order = senders[r % len(senders):] + senders[:r % len(senders)]
                    for sender in order:
                        out = self.throughput(sender, sink.server, threads, seconds, prebuilt)
                        totals[sender][0] += out["mails"]
                        totals[sender][1] += out["seconds"]
                cpu1 = sink.cpu_seconds()
                received = sink.stop()
            sent = sum(t[0] for t in totals.values())
            sink_cpu = sink_cpu_ms(cpu0, cpu1, sent)
            rates = {s: t[0] / t[1] for s, t in totals.items()}
            figures[str(threads)] = {"mails_per_s": rates, "sink_cpu_ms_per_mail": sink_cpu}
            print(f"  {threads:2} threads: " + "  ".join(
                f"{s} {rates[s]:8.0f}" + (f" ({rates[s] / rates['curl']:.2f}x curl)" if s in QUOR else "")
                for s in senders) + f"   sink CPU per mail {sink_cpu[0]:.3f} ms user, {sink_cpu[1]:.3f} ms kernel")
            # Connections the sink took that never became a mail, at the end of a run.
            if received < sent:
                raise RuntimeError(f"the sink counted {received} mails, {sent} were accepted")
        self.results["throughput"] = figures

    def waiting(self, delay_count):
        prebuilt = self.prebuild("small", None)
        figures = {}
        print("\nwaiting: CPU seconds per wall second (percent of one core)")
        for mode, count in (("silent", 1), ("delay", delay_count)):
            row = {}
            with Sink(self.args.sink, mode=mode, threads=1) as sink:
                for sender in QUOR + ["curl"]:
                    if mode == "silent":
                        row[sender] = self.waiting_silent(sender, sink.server, prebuilt)
                        continue
                    out = self.send(sender, sink.server, count, 0, None, prebuilt)
                    if out["failures"]:
                        raise RuntimeError(f"{sender} failed against the delaying sink")
                    row[sender] = {"core_percent": 100 * sum(out["cpu_ns"]) / sum(out["wall_ns"]),
                                   "wall_ms": sum(out["wall_ns"]) / 1e6 / count}
            figures[mode] = row
            label = "silent server" if mode == "silent" else "50 ms per reply"
            print(f"  {label:16} " + "  ".join(
                f"{s} {v['core_percent']:.3f} % ({v['wall_ms']:.0f} ms per call)" for s, v in row.items()))
        self.results["waiting"] = figures

    def waiting_silent(self, sender, server, prebuilt, seconds=3.0):
        """One call waiting for a greeting that never comes (QuorSendMail
        waits up to 5 minutes, libcurl its 2-second reply limit): the
        sender's CPU over the first `seconds` of wall time, or over the whole
        call when it ends sooner."""
        command = [self.args.driver, "mail", "--sender", sender, "--server", server,
                   "--allow-failure", "--count", "1"]
        if sender == "curl":
            command += ["--prebuilt", prebuilt]
        begun = time.monotonic()
        with open(os.devnull, "wb") as null:
            pid = os.posix_spawn(command[0], command, self.env,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        while True:
            done, _, usage = os.wait4(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() - begun >= seconds:
                os.kill(pid, signal.SIGKILL)
                _, _, usage = os.wait4(pid, 0)
                break
            time.sleep(0.05)
        wall = time.monotonic() - begun
        cpu = usage.ru_utime + usage.ru_stime
        return {"core_percent": 100 * cpu / wall, "wall_ms": wall * 1e3}

    def micro(self, repetitions):
        report_path = os.path.join(self.work, "base64.json")
        subprocess.run(
            [self.args.micro, "--benchmark_filter=EncodeBase64|EVP_EncodeBlock|memcpy",
             f"--benchmark_repetitions={repetitions}", f"--benchmark_out={report_path}",
             "--benchmark_out_format=json"],
            stdout=subprocess.DEVNULL, check=True)
        with open(report_path) as file:
            report = json.load(file)
        rates = {}
        for b in report["benchmarks"]:
            if b.get("run_type") == "iteration":
                rates.setdefault(b["run_name"], []).append(b["bytes_per_second"] / 1e6)
        figures = {}
        print(f"\nbase64: EncodeBase64 over EVP_EncodeBlock, {repetitions} runs each")
        for size in ("65536", "1048576", "16777216"):
            ours = rates.get("BM_EncodeBase64/" + size, [])
            ssl = rates.get("BM_OpenSSL_EVP_EncodeBlock/" + size, [])
            copy = rates.get("BM_memcpy/" + size, [])
            ratios = [a / b for a, b in zip(ours, ssl)]
            if not ratios:
                continue
            figures[size] = {"ratio_min": min(ratios), "ratio_median": statistics.median(ratios),
                             "mb_per_s": statistics.median(ours), "evp_mb_per_s": statistics.median(ssl),
                             "memcpy_mb_per_s": statistics.median(copy)}
            f = figures[size]
            print(f"  {int(size):>9} bytes: {f['mb_per_s']:6.0f} MB/s = {f['ratio_median']:.2f}x "
                  f"(lowest {f['ratio_min']:.2f}x) EVP_EncodeBlock {f['evp_mb_per_s']:.0f} MB/s, "
                  f"memcpy {f['memcpy_mb_per_s']:.0f} MB/s")
        self.results["base64"] = figures

    # -- the summary ---------------------------------------------------------
    def machine(self):
        model = platform.processor()
        try:
            with open("/proc/cpuinfo") as info:
                model = next(l.split(":", 1)[1].strip() for l in info if l.startswith("model name"))
        except (OSError, StopIteration):
            pass
        return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release()}

    def write(self):
        self.results.setdefault("machine", self.machine())
        with open(os.path.join(self.work, "results.json"), "w") as file:
            json.dump(self.results, file, indent=1)
        rows = summary_rows(self.results)
        m = self.results["machine"]
        lines = [f"Machine: {m['cpu']}, nproc {m['nproc']}, Linux {m['kernel']}", "",
                 "| Figure | quor_smtp | quor_smtp_u | Target |", "|---|---|---|---|"]
        lines += [f"| {name} | {a} | {u} | {target} |" for name, a, u, target in rows]
        text = "\n".join(lines) + "\n"
        with open(os.path.join(self.work, "results.md"), "w") as file:
            file.write(text)
        print("\n" + text)


def sink_cpu_ms(before, after, mails):
    """The sink's (user, kernel) CPU milliseconds per mail between two readings."""
    return tuple((b - a) * 1e3 / max(mails, 1) for a, b in zip(before, after))


def summary_rows(results):
    rows = []
    per_mail = results.get("per_mail", {})

    def ratio(case, key, base):
        f = per_mail[case]
        return [f"{f[q][key] / f[base][key]:.2f}x" for q in QUOR]

    if "small" in per_mail:
        f = per_mail["small"]
        rows.append(("Small mail, wall per mail / libcurl", *ratio("small", "wall_ms", "curl"), "<= 1.0x"))
        rows.append(("Small mail, CPU per mail / libcurl", *ratio("small", "cpu_ms", "curl"), "<= 1.0x"))
        rows.append(("Small mail, wall per mail / smtplib", *ratio("small", "wall_ms", "smtplib"), ""))
        rows.append(("Small mail, median wall / CPU per mail",
                     *[f"{f[q]['wall_ms']:.3f} / {f[q]['cpu_ms']:.3f} ms" for q in QUOR],
                     f"(libcurl {f['curl']['wall_ms']:.3f} / {f['curl']['cpu_ms']:.3f} ms, "
                     f"smtplib {f['smtplib']['wall_ms']:.3f} / {f['smtplib']['cpu_ms']:.3f} ms)"))
    for case in ("1MiB", "10MiB", "100MiB"):
        if case in per_mail:
            target = "<= 2.0x" if case == "100MiB" else ""
            rows.append((f"{case} attachment, wall / libcurl prebuilt", *ratio(case, "wall_ms", "curl"), target))
            rows.append((f"{case} attachment, wall / smtplib prebuilt", *ratio(case, "wall_ms", "smtplib"), ""))
        if case == "100MiB" and case in per_mail:
            f = per_mail[case]
            rows.append(("100MiB attachment, median wall per mail", *[f"{f[q]['wall_ms']:.0f} ms" for q in QUOR],
                         f"(libcurl {f['curl']['wall_ms']:.0f} ms, smtplib {f['smtplib']['wall_ms']:.0f} ms)"))
    if "100MiB" in per_mail:
        f = per_mail["100MiB"]
        size_kib = f["attachment_bytes"] / 1024
        rss = [f"{f[q]['max_rss_kib'] / size_kib:.2f}x file" for q in QUOR]
        rows.append(("100MiB attachment, peak RSS / file size", *rss,
                     f"<= 3.0x (libcurl {f['curl']['max_rss_kib'] / size_kib:.2f}x, "
                     f"smtplib {f['smtplib']['max_rss_kib'] / size_kib:.2f}x)"))
    for threads, f in results.get("throughput", {}).items():
        rates = f["mails_per_s"]
        rows.append((f"{threads} threads, mails/s / libcurl",
                     *[f"{rates[q] / rates['curl']:.2f}x ({rates[q]:.0f}/s)" for q in QUOR],
                     (">= 1.2x" if int(threads) == 32 else "") + f" (libcurl {rates['curl']:.0f}/s)"))
    sink = results.get("throughput", {}).get("32", {}).get("sink_cpu_ms_per_mail")
    if sink:
        rows.append(("Sink CPU per mail at 32 threads (user, kernel)",
                     f"{sink[0]:.3f} ms, {sink[1]:.3f} ms", "", ""))
    for mode, label in (("silent", "silent server"), ("delay", "50 ms per reply")):
        f = results.get("waiting", {}).get(mode)
        if f:
            rows.append((f"Waiting, {label}: share of a core",
                         *[f"{f[q]['core_percent']:.3f} %" for q in QUOR],
                         f"< 1 % (libcurl {f['curl']['core_percent']:.3f} %)"))
    base64 = results.get("base64", {})
    if base64:
        low = min(f["ratio_min"] for f in base64.values())
        mid = ", ".join(f"{f['ratio_median']:.2f}x" for f in base64.values())
        rows.append(("Base64 / EVP_EncodeBlock (64 KiB, 1 MiB, 16 MiB; lowest run)",
                     f"{mid}; lowest {low:.2f}x", "(same code)", ">= 2x"))
    return rows


def smoke(bench):
    """The baselines put the same bytes on the wire as QuorSendMail; then one
    mail per sender (libcurl's MIME senders and the cold-call host too), one
    short throughput run, one delayed mail."""
    prebuilt = bench.prebuild("small", None)
    with open(os.path.join(bench.work, "captured-small.eml"), "rb") as file:
        expected = file.read()
    for sender in ("curl", "smtplib"):
        captured = os.path.join(bench.work, f"captured-{sender}.eml")
        with Sink(bench.args.sink, threads=1, capture=captured) as sink:
            bench.send(sender, sink.server, prebuilt=prebuilt)
        with open(captured, "rb") as file:
            assert file.read() == expected, f"{sender} sent other bytes than QuorSendMail"
    with Sink(bench.args.sink, threads=2) as sink:
        for sender in SENDERS:
            out = bench.send(sender, sink.server, 1, 0, None, prebuilt)
            assert out["failures"] == 0 and len(out["wall_ns"]) == 1, out
        sent = len(SENDERS)
        for sender in ("quor-a", "curl"):
            out = bench.throughput(sender, sink.server, 2, 0.2, prebuilt)
            assert out["mails"] > 0, out
            sent += out["mails"]
        received = sink.stop()
    assert received == sent, f"the sink counted {received} mails, {sent} were accepted"
    # libcurl building the MIME itself, from memory and streamed, with a
    # small attachment; and the cold first call's C host, for both.
    attach = os.path.join(bench.work, "smoke-attachment.bin")
    with open(attach, "wb") as file:
        file.write(os.urandom(4096))
    folder = os.path.dirname(os.path.abspath(bench.args.driver))
    cold = os.path.join(folder, "quor_cold_call")
    library = os.path.join(os.path.dirname(folder), "libquor_smtp.so.1")
    with Sink(bench.args.sink, threads=1) as sink:
        for sender in ("curl-mime", "curl-mime-file"):
            out = bench.run([bench.args.driver, "mail", "--sender", sender, "--server", sink.server,
                             "--attach", attach])
            assert out["failures"] == 0, out
        for command in ([cold, "quor", library, sink.server],
                        [cold, "curl", "libcurl.so.4", sink.server, prebuilt]):
            out = bench.run(command)
            assert out["ok"] == 1, out
        received = sink.stop()
    assert received == 4, f"the sink counted {received} of 4 mails (MIME and cold call)"
    sent += 4
    with Sink(bench.args.sink, mode="delay", delay_ms=5, threads=1) as sink:
        out = bench.send("quor-u", sink.server, 1, 0)
        # Eight replies, each 5 ms late: greeting, HELO, probe, MAIL, RCPT,
        # DATA, end of data, QUIT.
        assert out["failures"] == 0 and out["wall_ns"][0] >= 8 * 5e6, out
    print(f"smoke: {sent + 1} mails sent and counted")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sink", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--micro")
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--sink-threads", type=int, default=8)
    parser.add_argument("--quick", action="store_true", help="fewer rounds, shorter runs")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--only", help="a comma-separated subset of: small,1MiB,10MiB,100MiB,"
                                       "throughput,waiting,base64")
    parser.add_argument("--table", action="store_true", help="print the table of the last run's results.json")
    args = parser.parse_args()
    bench = Bench(args)
    if args.table:
        with open(os.path.join(bench.work, "results.json")) as file:
            bench.results = json.load(file)
        bench.write()
        return 0
    if args.smoke:
        smoke(bench)
        return 0
    q = args.quick
    # name, attachment size, rounds, mails per round, warm-up mails per round
    cases = [("small", 0, 3 if q else 7, 10 if q else 30, 2),
             ("1MiB", MiB, 3 if q else 5, 3 if q else 10, 1),
             ("10MiB", 10 * MiB, 3 if q else 5, 1 if q else 3, 0),
             ("100MiB", 100 * MiB, 2 if q else 5, 1, 0)]
    only = set(args.only.split(",")) if args.only else None
    wanted = lambda part: only is None or part in only
    started = time.monotonic()
    bench.per_mail([case for case in cases if wanted(case[0])])
    if wanted("throughput"):
        bench.throughputs([1, 8, 32], 1.0 if q else 2.0, 1 if q else 2)
    if wanted("waiting"):
        bench.waiting(2)
    if args.micro and wanted("base64"):
        bench.micro(2 if q else 3)
    bench.write()
    print(f"({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
