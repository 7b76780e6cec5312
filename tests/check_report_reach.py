#!/usr/bin/python3
"""Lists the report texts in src/ that no test produces.

The report texts are the format literals of the library's reports: the
format argument of each ReportToEventLog call (or its one text argument
after a "%s" format), and the text argument of the small helpers that
forward one fixed text (Report, ReportError). Each becomes
a pattern (%s any text, %d and %u a number) that has to match, whole, at
least one entry text a test saw.

What the tests saw is in the record directory (tests/support/ReportRecord.h):
the texts of every entry caught by the event-log capture of the unit tests
and read back by the end-to-end host, and which tests ran. The check judges
only a record of the whole suite: when a unit test or a named end-to-end
test has not run since the record was cleared, it says which and exits 77
(skipped), or fails when QUOR_WHOLE_SUITE=1 says the whole suite was run.

usage: check_report_reach.py --src SRC --records DIR
           [--program NAME=PATH ...] [--test CTEST_NAME ...]
"""
import argparse
import os
import pathlib
import re
import subprocess
import sys

SKIPPED = 77
CALL = re.compile(r"\b(ReportToEventLog|Report|ReportError)\s*\(")
PIECE = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A class-prefixed text: "CName::Operation: ...".
LOOKS_LIKE_REPORT = re.compile(r"^C\w+::\w+: ")
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "'": "'"}


def arguments(text, start):
    """The top-level arguments of the call whose '(' is at text[start - 1]."""
    args, depth, i, begin = [], 0, start, start
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(text[begin:i].strip())
                return args
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[begin:i].strip())
            begin = i + 1
        i += 1
    return args


def literal(arg):
    """The text of an argument made only of string literals (QT("...") or
    "..." pieces, side by side), or None."""
    rest = re.sub(r'QT\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)', r"\1", arg)
    if not re.fullmatch(r'\s*(?:"(?:[^"\\]|\\.)*"\s*)+', rest):
        return None
    raw = "".join(PIECE.findall(rest))
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)), raw)


def report_texts(src):
    """(format, where) of every report text; plus class-prefixed literals
    that no recognised report call carries."""
    texts, strays = [], []
    for path in sorted(src.rglob("*.[ch]*")):
        text = path.read_text(encoding="utf-8")
        # Comments would only confuse the argument reader.
        code = re.sub(r"//[^\n]*", lambda m: " " * len(m.group(0)), text)
        found = set()
        for match in CALL.finditer(code):
            args = arguments(code, match.end())
            index = 2 if match.group(1) == "ReportToEventLog" else 0
            if len(args) <= index:
                continue
            fmt = literal(args[index])
            if fmt == "%s" and len(args) == index + 2:
                fmt = literal(args[index + 1])  # one fixed text through "%s"
            if fmt is None or fmt == "%s":
                continue  # a forwarding helper's own body
            line = code.count("\n", 0, match.start()) + 1
            texts.append((fmt, "%s:%d" % (path.relative_to(src.parent), line)))
            found.add(fmt)
        for match in re.finditer(r'QT\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)', code):
            fmt = literal(match.group(0))
            if fmt and LOOKS_LIKE_REPORT.match(fmt) and not any(fmt in f for f in found):
                line = code.count("\n", 0, match.start()) + 1
                strays.append("%s:%d: %r" % (path.relative_to(src.parent), line, fmt))
    return texts, strays


def pattern(fmt):
    out, i = [], 0
    while i < len(fmt):
        if fmt[i] == "%" and i + 1 < len(fmt):
            c = fmt[i + 1]
            out.append({"s": "(?:.*?)", "d": r"-?\d+", "u": r"\d+", "%": "%"}.get(c, re.escape(fmt[i:i + 2])))
            i += 2
        else:
            out.append(re.escape(fmt[i]))
            i += 1
    return re.compile("".join(out), re.DOTALL)


def unescape(line):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r"}.get(m.group(1), m.group(1)), line)


def gtest_names(path):
    out = subprocess.run([path, "--gtest_list_tests"], capture_output=True, text=True,
                         check=True).stdout
    names, suite = set(), None
    for line in out.splitlines():
        line = line.split("#")[0].rstrip()
        if not line:
            continue
        if not line.startswith(" "):
            suite = line.strip()
        elif not line.strip().startswith("DISABLED_") and not suite.startswith("DISABLED_"):
            names.add(suite + line.strip())
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", required=True, type=pathlib.Path)
    parser.add_argument("--records", required=True, type=pathlib.Path)
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--test", action="append", default=[])
    args = parser.parse_args()

    runs, entries = set(), set()
    for path in args.records.glob("runs.*.txt"):
        runs.update(path.read_text(encoding="utf-8").splitlines())
    for path in args.records.glob("entries.*.txt"):
        entries.update(unescape(l) for l in path.read_text(encoding="utf-8", errors="replace").splitlines())

    missing = [name for name in args.test if name not in runs]
    for spec in args.program:
        name, _, path = spec.partition("=")
        missing += ["%s %s" % (name, t) for t in sorted(gtest_names(path))
                    if "%s %s" % (name, t) not in runs]
    if missing:
        print("skipped: %d tests have not run since the record was cleared (the check needs the "
              "whole suite), e.g. %s" % (len(missing), ", ".join(missing[:5])))
        return 1 if os.environ.get("QUOR_WHOLE_SUITE") == "1" else SKIPPED

    texts, strays = report_texts(args.src)
    unreached = [(fmt, where) for fmt, where in texts
                 if not any(pattern(fmt).fullmatch(e) for e in entries)]
    for stray in strays:
        print("not a recognised report call, so not checked: " + stray)
    for fmt, where in unreached:
        print("no test produces %s: %r" % (where, fmt))
    print("%d of %d report texts produced by the tests (%d entries recorded)"
          % (len(texts) - len(unreached), len(texts), len(entries)))
    return 1 if unreached or strays else 0


if __name__ == "__main__":
    sys.exit(main())
