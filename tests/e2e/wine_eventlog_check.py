#!/usr/bin/python3
"""Runs the end-to-end host under Wine and checks the event-log entries.

Wine's event log is a stub: with WINEDEBUG=-all,+eventlog,fixme+advapi every
ReportEventW call traces two lines on standard error,

    0024:fixme:advapi:ReportEventW (HANDLE,0xTYPE,0xCATEGORY,0xEVENTID,...): stub
    0024:err:eventlog:ReportEventW L"text"

(the text cut with '"...' after a few hundred characters). The host prints
'@@quor-e2e' lines with what each case expects to the same standard error, so
the capture splits into cases. Checked per case: the number of entries and,
for each, the type, the id and the text (all of it, or the start that Wine
shows; for an expectation marked "^", the text has to begin with it). Checked
per run: the host's exit code, that the event source was
registered once with the build's A or W function, that the 8-bit build wrote
with ReportEventA, and that the source was deregistered once, after the last
case (when the library was unloaded).

usage: wine_eventlog_check.py --wine WINE HOST.exe LIBRARY.dll [CASE...]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

REPORT = re.compile(
    r"^([0-9a-f]+):fixme:advapi:ReportEvent([AW]) \(([0-9A-Fa-f]+),0x([0-9a-f]{4}),"
    r"0x([0-9a-f]{4}),0x([0-9a-f]{8}),")
TEXT = re.compile(r'^([0-9a-f]+):[a-z]+:eventlog:ReportEventW L"(.*)"(\.\.\.)?$')
REGISTER = re.compile(r"^[0-9a-f]+:fixme:advapi:RegisterEventSource([AW]) ")
DEREGISTER = re.compile(r"^[0-9a-f]+:fixme:advapi:DeregisterEventSource ")
MARKER = "@@quor-e2e "


def wine_units(shown):
    """The UTF-16 units of a text as Wine's debugstr_w shows it."""
    units, i = [], 0
    simple = {"n": 10, "r": 13, "t": 9, '"': 34, "\\": 92}
    while i < len(shown):
        c = shown[i]
        if c != "\\":
            units.append(ord(c))
            i += 1
        elif shown[i + 1] in simple:
            units.append(simple[shown[i + 1]])
            i += 2
        else:
            units.append(int(shown[i + 1:i + 5], 16))
            i += 5
    return units


def utf16_units(text):
    data = text.encode("utf-16-le", "surrogatepass")
    return [int.from_bytes(data[k:k + 2], "little") for k in range(0, len(data), 2)]


def signed32(value):
    return value - (1 << 32) if value >= 1 << 31 else value


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "wine-run"))
    parser.add_argument("host")
    parser.add_argument("library")
    parser.add_argument("cases", nargs="*")
    args = parser.parse_args()

    env = dict(os.environ, WINEDEBUG="-all,+eventlog,fixme+advapi")
    # Files, not pipes: Wine may start its server and services from this run,
    # and they keep the standard handles open long after the host has ended.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        run = subprocess.run([args.wine, args.host, windows_path(args.library)] + args.cases,
                             stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                             timeout=600)
        out.seek(0)
        err.seek(0)
        sys.stdout.write(out.read().decode("utf-8", "replace"))
        stderr = err.read().decode("utf-8", "replace").splitlines()

    problems = []
    wide = None
    case = None          # name of the case being read
    expected = []        # its expected entries: (type, id, text)
    seen = []            # its entries as traced: (type, id, units, cut)
    pending = {}         # thread -> (type, id) of a ReportEventW waiting for its text
    calls = {"RegisterA": 0, "RegisterW": 0, "ReportA": 0, "Deregister": 0, "Entries": 0}
    done = False

    for line in stderr:
        if line.startswith(MARKER):
            word, _, rest = line[len(MARKER):].partition(" ")
            if word == "build":
                wide = rest == "wide=1"
            elif word == "begin":
                case, expected, seen = rest, [], []
            elif word == "expect":
                count, kind, event_id, mode, text = rest.split(" ", 4)
                expected += [(int(kind), int(event_id), json.loads(text), mode == "^")] * int(count)
            elif word == "end":
                check_case(case, expected, seen, pending, problems)
                case = None
            elif word == "done":
                done = True
            continue
        m = REPORT.match(line)
        if m:
            if m.group(2) == "A":
                calls["ReportA"] += 1
            else:
                pending[m.group(1)] = (int(m.group(4), 16), signed32(int(m.group(6), 16)))
            continue
        m = TEXT.match(line)
        if m and m.group(1) in pending:
            kind, event_id = pending.pop(m.group(1))
            calls["Entries"] += 1
            entry = (kind, event_id, wine_units(m.group(2)), m.group(3) is not None)
            if case is None:
                problems.append("an entry outside every case: %r" % (entry,))
            elif calls["Deregister"]:
                problems.append("%s: an entry after the source was deregistered" % case)
            else:
                seen.append(entry)
            continue
        m = REGISTER.match(line)
        if m:
            calls["Register" + m.group(1)] += 1
            continue
        if DEREGISTER.match(line):
            calls["Deregister"] += 1
            if case is not None:
                problems.append("%s: the source was deregistered during the case" % case)

    if run.returncode != 0:
        problems.append("the host exited with %d" % run.returncode)
    if wide is None or not done:
        problems.append("the host did not run to its end")
    elif calls["Entries"] > 0:
        # The 8-bit build calls the A functions (which Wine forwards to W).
        if calls["Register" + ("W" if wide else "A")] != 1:
            problems.append("the source was registered %d times with RegisterEventSource%s"
                            % (calls["Register" + ("W" if wide else "A")], "W" if wide else "A"))
        if wide and calls["RegisterA"]:
            problems.append("the 16-bit build called RegisterEventSourceA")
        if calls["ReportA"] != (0 if wide else calls["Entries"]):
            problems.append("%d of %d entries went through ReportEventA in the %s build"
                            % (calls["ReportA"], calls["Entries"], "16-bit" if wide else "8-bit"))
        if calls["Deregister"] != 1:
            problems.append("the source was deregistered %d times (expected once, at unload)"
                            % calls["Deregister"])

    if problems:
        print("\n".join("[FAIL] " + p for p in problems))
        print("---- standard error of the host under Wine ----")
        print("\n".join(stderr[-200:]))
        return 1
    print("Wine event-log trace: %d entries as expected" % calls["Entries"])
    return 0


def check_case(case, expected, seen, pending, problems):
    if pending:
        problems.append("%s: ReportEventW without its text line" % case)
        pending.clear()
    if len(seen) != len(expected):
        problems.append("%s: %d entries, expected %d" % (case, len(seen), len(expected)))
        return
    for n, ((kind, event_id, text, prefix), (got_kind, got_id, units, cut)) in enumerate(
            zip(expected, seen)):
        want = utf16_units(text)
        if prefix:
            # The entry begins with `text`; Wine may show less of it.
            length = min(len(want), len(units)) if cut else len(want)
            same_text = units[:length] == want[:length] and (cut or len(units) >= len(want))
        else:
            same_text = want[:len(units)] == units if cut else want == units
        if (kind, event_id) != (got_kind, got_id) or not same_text:
            shown = bytes(b for u in units for b in u.to_bytes(2, "little")).decode(
                "utf-16-le", "replace")
            problems.append("%s: entry %d is type %d, id %d, text %r%s; expected %d, %d, %s%r"
                            % (case, n, got_kind, got_id, shown, "..." if cut else "",
                               kind, event_id, "beginning " if prefix else "", text))


if __name__ == "__main__":
    sys.exit(main())
