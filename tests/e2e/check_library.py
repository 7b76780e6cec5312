#!/usr/bin/python3
"""Checks what a built library exports and, for a DLL, what it imports.

  check_library.py elf LIBRARY.so SONAME
      the dynamic symbol table defines exactly QuorLastStatus and QuorSendMail
      (functions), the SONAME is as given, and the libraries needed at load
      time are the C and C++ runtimes only (OpenSSL and libidn2 are loaded
      at first use).
  check_library.py pe LIBRARY.dll OBJDUMP
      the export table holds exactly QuorLastStatus and QuorSendMail,
      undecorated, and every
      imported DLL is a system DLL: KERNEL32, ADVAPI32, WS2_32, Schannel's
      SECUR32, CRYPT32 (the certificate store), BCRYPT (CNG: the login
      mechanisms' hashes) and the C runtime (msvcrt or api-ms-win-crt-*);
      and none of the functions of UNWANTED_IMPORTS, which a runtime linked
      in may bring but the library never calls.
"""
import re
import subprocess
import sys

SYSTEM_DLLS = re.compile(r"^(kernel32|advapi32|ws2_32|secur32|crypt32|bcrypt|msvcrt|api-ms-win-crt-[a-z0-9-]+)\.dll$",
                         re.IGNORECASE)

# What the shared object may need when it is loaded (and, in an instrumented
# build, the sanitizers' runtimes).
RUNTIMES = re.compile(r"^(ld-linux[-\w]*|libasan|libubsan|libtsan|liblsan|libc|libm|libdl|libpthread|libstdc\+\+|libgcc_s)\.so\.\d+$")

# The library's two exports, and nothing else.
EXPORTED = ["QuorLastStatus", "QuorSendMail"]
EXPORTED_ELF = [("T", name) for name in EXPORTED]
# Suspending threads and rewriting their registers (winpthreads' thread
# cancellation) and setting the system clock: a security review asks why a
# mail library imports them.
UNWANTED_IMPORTS = ("SuspendThread", "GetThreadContext", "SetThreadContext", "SetSystemTime")


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_elf(library, soname):
    problems = []
    defined = []
    for line in output("nm", "-D", "--defined-only", library).splitlines():
        fields = line.split()
        if len(fields) >= 3:
            defined.append((fields[1], fields[2]))
    if sorted(defined) != EXPORTED_ELF:
        problems.append("defined dynamic symbols are %s, expected only %s" % (defined, EXPORTED_ELF))
    sonames = re.findall(r"\(SONAME\)\s+Library soname: \[([^\]]+)\]",
                         output("readelf", "-d", "-W", library))
    if sonames != [soname]:
        problems.append("SONAME is %s, expected %s" % (sonames, soname))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        output("readelf", "-d", "-W", library))
    foreign = [name for name in needed if not RUNTIMES.match(name)]
    if foreign:
        problems.append("needs %s at load time, expected only the C and C++ runtimes" % foreign)
    return problems


def check_pe(library, objdump):
    problems = []
    dump = output(objdump, "-p", library)
    # The export name table: lines "\t[   0] QuorSendMail" after "[Ordinal/Name Pointer] Table".
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    exports = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0],
                         re.MULTILINE) if len(table) == 2 else []
    if sorted(exports) != EXPORTED:
        problems.append("exports are %s, expected only %s" % (exports, EXPORTED))
    imports = re.findall(r"^\s*DLL Name: (\S+)\s*$", dump, re.MULTILINE)
    if not imports:
        problems.append("no import table found")
    foreign = [name for name in imports if not SYSTEM_DLLS.match(name)]
    if foreign:
        problems.append("imports DLLs that are not system DLLs: %s" % foreign)
    # The import tables' lines "\t7e8c8\t  769  GetThreadContext" (hint, name).
    functions = set(re.findall(r"^\s*[0-9a-f]+\s+\d+\s+(\w+)\s*$",
                               dump.split("The Import Tables", 1)[-1].split("The Export Tables", 1)[0],
                               re.MULTILINE))
    unwanted = [name for name in UNWANTED_IMPORTS if name in functions]
    if unwanted:
        problems.append("imports functions the library never calls: %s" % unwanted)
    return problems, exports, imports


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("elf", "pe"):
        print(__doc__)
        return 2
    kind, library, extra = sys.argv[1:]
    if kind == "elf":
        problems = check_elf(library, extra)
        summary = "exports %s only, SONAME %s" % (" and ".join(EXPORTED), extra)
    else:
        problems, exports, imports = check_pe(library, extra)
        summary = "exports %s, imports %s" % (exports, imports)
    if problems:
        for p in problems:
            print("[FAIL] %s: %s" % (library, p))
        return 1
    print("%s: %s" % (library, summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
