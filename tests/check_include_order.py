#!/usr/bin/python3
"""The folders of src/ include one another in one direction only:

    entry > smtp > message, net > diag > platform > text

A folder may include itself and any folder below it; message and net do not
include each other. Outside src/platform no source includes an operating
system's header (the system calls go through src/platform/SystemCalls.h).

  check_include_order.py SOURCE_DIR
"""
import pathlib
import re
import sys

BELOW = {
    "entry": {"smtp", "message", "net", "diag", "platform", "text"},
    "smtp": {"message", "net", "diag", "platform", "text"},
    "message": {"diag", "platform", "text"},
    "net": {"diag", "platform", "text"},
    "diag": {"platform", "text"},
    "platform": {"text"},
    "text": set(),
}
# Headers that belong to an operating system or to a system library that
# src/platform wraps.
SYSTEM = re.compile(
    r"#\s*include\s*<(windows\.h|winsock2?\.h|ws2tcpip\.h|wincrypt\.h|bcrypt\.h|"
    r"schannel\.h|security\.h|sspi\.h|unistd\.h|netdb\.h|fcntl\.h|dlfcn\.h|"
    r"pthread\.h|poll\.h|syslog\.h|(sys|arpa|netinet|openssl|idn2|systemd)/[^>]*)>")
LOCAL = re.compile(r'#\s*include\s*"([a-z]+)/[^"]+"')

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "src"
problems = []
files = 0
for path in sorted(root.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    files += 1
    folder = path.relative_to(root).parts[0]
    text = path.read_text(encoding="utf-8")
    for number, line in enumerate(text.splitlines(), 1):
        where = f"{path.relative_to(root.parent)}:{number}"
        local = LOCAL.match(line.strip())
        if local and local.group(1) in BELOW and local.group(1) != folder \
                and local.group(1) not in BELOW.get(folder, set()):
            problems.append(f"{where}: {folder}/ includes {local.group(1)}/")
        if folder != "platform" and SYSTEM.match(line.strip()):
            problems.append(f"{where}: an operating system's header outside src/platform")
if files == 0:
    sys.exit(f"no sources under {root}")
for problem in problems:
    print(problem)
print(f"{files} sources, {len(problems)} includes against the folder order")
sys.exit(1 if problems else 0)
