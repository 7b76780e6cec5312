#!/usr/bin/python3
"""The library's own formatter knows %s, %d, %u and %%; the compiler checks
report formats against printf, which takes more. Fails when a literal of the
build's text type (QT("...")) in src/ holds any other conversion."""
import pathlib
import re
import sys

LITERAL = re.compile(r'QT\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\)')
PIECE = re.compile(r'"((?:[^"\\]|\\.)*)"')
CONVERSION = re.compile(r"%(.)")

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
problems = []
count = 0
for path in sorted(root.rglob("*.[ch]*")):
    text = path.read_text(encoding="utf-8")
    for match in LITERAL.finditer(text):
        literal = "".join(PIECE.findall(match.group(1)))
        count += 1
        line = text.count("\n", 0, match.start()) + 1
        for conversion in CONVERSION.findall(literal.replace("%%", "")):
            if conversion not in "sdu":
                problems.append("%s:%d: %%%s in %r" % (path, line, conversion, literal))
if problems:
    print("\n".join(problems))
    sys.exit(1)
print("%d literals: report formats use only %%s, %%d, %%u and %%%%" % count)
