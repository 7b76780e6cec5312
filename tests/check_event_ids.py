#!/usr/bin/python3
"""Every event id the library passes to ReportToEventLog has a message in the
DLLs' message table (QUOR_EVENT_IDS of cmake/QuorMessageTable.cmake). An id
is a number or a constant of include/quor_smtp.h.

  check_event_ids.py SOURCE_DIR
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
header = (root / "include" / "quor_smtp.h").read_text(encoding="utf-8")
constants = {name: int(value) for name, value in
             re.findall(r"\b(QUOR_SMTP_\w+)\s*=\s*(-?\d+)", header)}
constants.update({name: int(value) for name, value in
                  re.findall(r"#define\s+(QUOR_SMTP_\w+)\s+\((-?\d+)\)", header)})
table = re.search(r"set\(QUOR_EVENT_IDS ([-\d ]+)\)",
                  (root / "cmake" / "QuorMessageTable.cmake").read_text(encoding="utf-8"))
messages = {int(v) for v in table.group(1).split()}

CALL = re.compile(r"\bReportToEventLog\(\s*(\w+)\s*,\s*([-\w]+)\s*,")
problems = []
calls = 0
for path in sorted((root / "src").rglob("*.cpp")):
    text = path.read_text(encoding="utf-8")
    for match in CALL.finditer(text):
        token = match.group(2)
        if match.group(1) == "int":  # the declaration itself
            continue
        calls += 1
        line = text.count("\n", 0, match.start()) + 1
        value = int(token) if re.fullmatch(r"-?\d+", token) else constants.get(token)
        if value is None:
            problems.append(f"{path}:{line}: event id {token} is no number or header constant")
        elif value not in messages:
            problems.append(f"{path}:{line}: event id {token} ({value}) has no message")
if calls == 0:
    problems.append("no ReportToEventLog call found")
if problems:
    print("\n".join(problems))
    sys.exit(1)
print(f"{calls} calls: every event id has a message ({sorted(messages)})")
