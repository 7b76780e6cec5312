#!/usr/bin/python3
"""The packages that scripts/package.sh makes, taken as a user takes them:

 - every package holds what it should, and every shipped binary is stripped
   and names its debug file, shipped beside it in debug/ in the archives:
   on Linux by a .gnu_debuglink whose CRC matches, on Windows a .pdb by the
   CodeView entry of its debug directory (GUID and age, read back with
   llvm-pdbutil, with QuorSendMail and the project's sources); the licence
   is in every package (the .deb's copyright file too); Linux libraries have their soname
   and links, DLLs the architecture of their zip, and all export
   QuorSendMail and QuorLastStatus only;
 - each Windows zip, unpacked: a small C host built against its header and
   each of its import libraries (.dll.a and the MSVC .lib) with the mingw
   compiler of its width, a host with no C runtime built by clang and
   lld-link for the MSVC ABI against each .lib (x86 with /safeseh), and its
   own quor-send.exe, send mail under Wine of that width to an aiosmtpd sink,
   the MSVC-ABI host with its stack pointer unchanged by the call, also when
   a clang-cl project finds the zip's CMake package; the DLLs loaded, called
   and freed again and again keep no more than a control DLL (memory, TLS
   indexes); the version resources read back right;
 - the zips made again by CPack with a throwaway certificate: their binaries
   signed and verified with osslsigncode, and a wrong password fails;
 - the .deb: its Depends, then installed with apt-get, the consumer tests of
   tests/interop/test_install.py run against /usr through CMake and
   pkg-config, and removed again (--no-deb-install leaves this out).

  test_packages.py --packages DIR --version 1.0.0 [--wine64 RUN] [--wine32 RUN]
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "interop"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import check_library  # noqa: E402
import harness  # noqa: E402
from sink import Sink  # noqa: E402

CONFIG = None
SINK = None
ROOT = None

# Per Windows width: package suffix, mingw tool prefix, PE architecture, Wine runner.
WIDTHS = {
    "win64": ("x86_64-w64-mingw32", "pei-x86-64", "wine64"),
    "win32": ("i686-w64-mingw32", "pei-i386", "wine32"),
}
# Per Windows width: the MSVC-ABI target of clang and lld-link's options
# (/safeseh on for x86, as Visual Studio's Win32 configurations set it).
MSVC_TARGETS = {
    "win64": ("x86_64-pc-windows-msvc", ["/machine:x64"]),
    "win32": ("i686-pc-windows-msvc", ["/machine:x86", "/safeseh"]),
}
WINDOWS_BINARIES = ["bin/quor_smtp.dll", "bin/quor_smtp_u.dll", "bin/quor-send.exe"]
# README.md and every page of docs/, in the source tree's layout so that the
# README's links hold.
DOCUMENTS = ["README.md", "LICENSE"] + sorted(
    os.path.relpath(path, SOURCE) for path in glob.glob(os.path.join(SOURCE, "docs", "*.md")))
EXAMPLES = ["examples/send_mail.c", "examples/send_mail.py", "examples/SendMail.cs",
            "examples/SendMail.vb"]


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")
    return done


def as_root(command):
    return command if os.geteuid() == 0 else ["sudo"] + command


def package_path(pattern):
    found = glob.glob(os.path.join(CONFIG.packages, pattern))
    if len(found) != 1:
        raise AssertionError(f"expected one package {pattern} in {CONFIG.packages}, found {found}")
    return found[0]


def unpack(kind):
    """The package's files in a folder of its own (archives: their top folder)."""
    target = os.path.join(ROOT, kind)
    top = "usr" if kind == "deb" else f"quor_smtp-{CONFIG.version}-{kind}"
    if os.path.isdir(target):
        return os.path.join(target, top)
    if kind == "deb":
        run(["dpkg-deb", "-x", package_path(f"quor_smtp_{CONFIG.version}_*.deb"), target])
    elif kind.startswith("win"):
        with zipfile.ZipFile(package_path(top + ".zip")) as archive:
            archive.extractall(target)
    else:
        with tarfile.open(package_path(top + ".tar.gz")) as archive:
            archive.extractall(target)
    return os.path.join(target, top)


def linux_libdir(tree):
    """The folder under `tree` that holds libquor_smtp.so.1 (lib/<multiarch>)."""
    found = glob.glob(os.path.join(tree, "lib", "**", "libquor_smtp.so.1"), recursive=True)
    if len(found) != 1:
        raise AssertionError(f"no single libquor_smtp.so.1 under {tree}/lib: {found}")
    return os.path.relpath(os.path.dirname(found[0]), tree)


def section_names(binary, objdump):
    dump = run([objdump, "-h", binary]).stdout
    return re.findall(r"^\s*\d+\s+(\S+)\s", dump, re.MULTILINE)


def debuglink(binary, objcopy):
    """(file name, CRC) of the binary's .gnu_debuglink section."""
    out = os.path.join(ROOT, "debuglink.bin")
    run([objcopy, "--dump-section", f".gnu_debuglink={out}", binary, os.path.join(ROOT, "scratch")])
    with open(out, "rb") as f:
        data = f.read()
    name = data.split(b"\0", 1)[0].decode()
    return name, int.from_bytes(data[-4:], "little")


class Contents(unittest.TestCase):
    """What each package holds."""

    def assert_holds(self, tree, paths):
        for path in paths:
            with self.subTest(path=path):
                self.assertTrue(os.path.lexists(os.path.join(tree, path)), f"{tree}: no {path}")

    def test_windows_zips(self):
        for kind in WIDTHS:
            tree = unpack(kind)
            self.assert_holds(tree, WINDOWS_BINARIES + DOCUMENTS + EXAMPLES + [
                "include/quor_smtp.h",
                "lib/libquor_smtp.dll.a", "lib/libquor_smtp_u.dll.a",
                "lib/quor_smtp.lib", "lib/quor_smtp_u.lib",
                "debug/quor_smtp.pdb", "debug/quor_smtp_u.pdb", "debug/quor-send.pdb"])

    def test_linux_packages(self):
        for kind in ("linux-x86_64", "deb"):
            tree = unpack(kind)
            libdir = linux_libdir(tree)
            expected = ["bin/quor-send", "include/quor_smtp.h", "share/man/man1/quor-send.1"]
            expected += [f"share/doc/quor-smtp/{path}" for path in DOCUMENTS + EXAMPLES]
            expected += ["share/doc/quor-smtp/copyright"]
            for name in ("quor_smtp", "quor_smtp_u"):
                expected += [f"{libdir}/lib{name}.so", f"{libdir}/lib{name}.so.1",
                             f"{libdir}/lib{name}.so.{CONFIG.version}", f"{libdir}/pkgconfig/{name}.pc"]
            expected += [f"{libdir}/cmake/quor_smtp/quor_smtpConfig.cmake",
                         f"{libdir}/cmake/quor_smtp/quor_smtpConfigVersion.cmake"]
            if kind != "deb":
                expected += [f"debug/libquor_smtp.so.{CONFIG.version}.debug",
                             f"debug/libquor_smtp_u.so.{CONFIG.version}.debug", "debug/quor-send.debug"]
            with self.subTest(package=kind):
                self.assert_holds(tree, expected)
                if kind == "deb":
                    self.assertFalse(os.path.exists(os.path.join(tree, "debug")),
                                     "the .deb ships no debug files")
                # The shipped man page reads cleanly.
                page = run(["man", "--warnings", "-l", "-P", "cat",
                            os.path.join(tree, "share/man/man1/quor-send.1")])
                self.assertIn("EXIT STATUS", page.stdout)
                self.assertEqual(page.stderr, "")
                # The soname links: lib.so -> lib.so.1 -> lib.so.1.0.0
                for name in ("quor_smtp", "quor_smtp_u"):
                    base = os.path.join(tree, libdir, f"lib{name}.so")
                    self.assertEqual(os.readlink(base), f"lib{name}.so.1")
                    self.assertEqual(os.readlink(base + ".1"), f"lib{name}.so.{CONFIG.version}")

    def test_licence(self):
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        self.assertTrue(licence.startswith("MIT License\n\nCopyright (c) 2027 The quor_smtp developers\n"))
        for kind in list(WIDTHS) + ["linux-x86_64", "deb"]:
            tree = unpack(kind)
            folder = tree if kind.startswith("win") else os.path.join(tree, "share/doc/quor-smtp")
            with self.subTest(package=kind):
                with open(os.path.join(folder, "LICENSE")) as f:
                    self.assertEqual(f.read(), licence)
        # Debian's copyright file: the format's header, and the licence's
        # text with each line indented and empty lines as " .".
        with open(os.path.join(unpack("deb"), "share/doc/quor-smtp/copyright")) as f:
            copyright = f.read()
        self.assertTrue(copyright.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nFiles: *\nCopyright: 2027 The quor_smtp developers\nLicense: Expat\n",
                      copyright)
        body = licence.split("\n\n", 2)[2].rstrip("\n")
        indented = "\n".join(" " + line if line else " ." for line in body.split("\n"))
        self.assertTrue(copyright.endswith("\nLicense: Expat\n" + indented + "\n"), copyright)

    def test_deb_control(self):
        deb = package_path(f"quor_smtp_{CONFIG.version}_*.deb")
        fields = dict(re.findall(r"^(\w[\w-]*): (.*)$", run(["dpkg-deb", "-f", deb]).stdout,
                                 re.MULTILINE))
        self.assertEqual(fields["Package"], "quor-smtp")
        self.assertEqual(fields["Version"], CONFIG.version)
        self.assertEqual(fields["Architecture"], run(["dpkg", "--print-architecture"]).stdout.strip())
        # The libraries the binaries link (from dpkg-shlibdeps) and those the
        # library loads at first use (OpenSSL, libidn2), with versions.
        depends = [d.strip() for d in fields.get("Depends", "").split(",")]
        for library in ("libc6", "libstdc++6", "libidn2-0", "libssl3"):
            self.assertTrue(any(re.match(re.escape(library) + r" \(>= [\d.]+\)$", d) for d in depends),
                            f"Depends {depends} lacks a versioned {library}")


class ShippedBinaries(unittest.TestCase):
    """Stripped, with the debug info in the file the binary names; right exports."""

    def check_stripped(self, binary, objdump, objcopy, debug_dir):
        names = section_names(binary, objdump)
        self.assertEqual([n for n in names if n.startswith((".debug", ".zdebug"))], [],
                         f"{binary} carries debug sections")
        self.assertIn(".gnu_debuglink", names)
        link, crc = debuglink(binary, objcopy)
        self.assertEqual(link, os.path.basename(binary) + ".debug")
        debug_file = os.path.join(debug_dir, link)
        with open(debug_file, "rb") as f:
            self.assertEqual(zlib.crc32(f.read()), crc, f"{debug_file} is not {binary}'s")
        self.assertIn(".debug_info", section_names(debug_file, objdump))

    def check_pdb(self, binary, objdump, debug_dir, source_files):
        """Stripped; its debug directory names NAME.pdb, shipped in debug/, by
        the GUID and age that PDB carries; the PDB has the project's functions
        and sources."""
        names = section_names(binary, objdump)
        self.assertEqual([n for n in names if n.startswith((".debug", ".zdebug", ".gnu_debuglink"))],
                         [], f"{binary} carries debug sections")
        entries = re.findall(r"\(format RSDS signature ([0-9a-f]{32}) age (\d+) pdb (\S+)\)",
                             run([objdump, "-p", binary]).stdout)
        name = os.path.splitext(os.path.basename(binary))[0] + ".pdb"
        self.assertEqual(len(entries), 1, f"{binary}: CodeView entries {entries}")
        signature, age, pdb_name = entries[0]
        self.assertEqual(pdb_name, name, "the entry names the PDB by its file name alone")
        pdb = os.path.join(debug_dir, name)
        summary = run(["llvm-pdbutil-14", "dump", "--summary", pdb]).stdout
        guid = re.search(r"GUID: \{([0-9A-F-]+)\}", summary).group(1).replace("-", "").lower()
        self.assertEqual((guid, re.search(r"Age: (\d+)", summary).group(1)), (signature, age),
                         f"{pdb} is not {binary}'s")
        self.assertIn("S_PUB32", run(["llvm-pdbutil-14", "dump", "--publics", pdb]).stdout)
        symbols = run(["llvm-pdbutil-14", "dump", "--symbols", pdb]).stdout
        files = run(["llvm-pdbutil-14", "dump", "--files", pdb]).stdout.replace("\\", "/")
        for source in source_files:
            self.assertIn(os.path.join(SOURCE, source), files, f"{pdb} lacks the source {source}")
        return symbols

    def test_windows_binaries(self):
        for kind, (tools, pe_format, _) in WIDTHS.items():
            tree = unpack(kind)
            for path in WINDOWS_BINARIES:
                binary = os.path.join(tree, path)
                with self.subTest(package=kind, binary=path):
                    library = path.endswith(".dll")
                    sources = (["src/entry/QuorSendMail.cpp", "src/smtp/CSMTPConnection.cpp",
                                "src/platform/win/WinTls.cpp"] if library
                               else ["tools/quor-send/QuorSend.cpp", "tools/quor-send/HostWin.cpp"])
                    symbols = self.check_pdb(binary, tools + "-objdump", os.path.join(tree, "debug"),
                                             sources)
                    if library:
                        # The export's own procedure record (a function, not a public alone).
                        self.assertRegex(symbols, r"S_GPROC32 \[size = \d+\] `_?QuorSendMail(@44)?`")
                    self.assertIn(f"file format {pe_format}", run([tools + "-objdump", "-f", binary]).stdout)
            for name in ("quor_smtp", "quor_smtp_u"):
                with self.subTest(package=kind, library=name):
                    problems, _, _ = check_library.check_pe(os.path.join(tree, "bin", name + ".dll"),
                                                            tools + "-objdump")
                    self.assertEqual(problems, [])

    def test_linux_binaries(self):
        archive = unpack("linux-x86_64")
        for kind in ("linux-x86_64", "deb"):
            tree = unpack(kind)
            libdir = linux_libdir(tree)
            binaries = ["bin/quor-send"] + [f"{libdir}/lib{n}.so.{CONFIG.version}"
                                            for n in ("quor_smtp", "quor_smtp_u")]
            for path in binaries:
                with self.subTest(package=kind, binary=path):
                    # The .deb's binaries are the archive's: its debug files fit them.
                    self.check_stripped(os.path.join(tree, path), "objdump", "objcopy",
                                        os.path.join(archive, "debug"))
            for name in ("quor_smtp", "quor_smtp_u"):
                with self.subTest(package=kind, library=name):
                    library = os.path.join(tree, libdir, f"lib{name}.so.{CONFIG.version}")
                    self.assertEqual(check_library.check_elf(library, f"lib{name}.so.1"), [])


class WindowsHosts(unittest.TestCase):
    """Each zip used by a Windows host of its width, under Wine of that width."""

    def host(self, kind):
        return harness.Host(getattr(CONFIG, WIDTHS[kind][2]))

    def send_and_receive(self, host, program, args, subject, cwd=None):
        before = len(SINK.deliveries())
        done = host.run(program, args, cwd=cwd)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        deliveries = SINK.deliveries()
        self.assertEqual(len(deliveries), before + 1)
        self.assertIn(b"\r\nSubject: " + subject.encode() + b"\r\n", deliveries[-1][1])
        return done

    def test_c_host_against_each_import_library(self):
        consumer = os.path.join(SOURCE, "tests", "interop", "consumer", "consumer.c")
        for kind, (tools, _, _) in WIDTHS.items():
            tree = unpack(kind)
            for name in ("quor_smtp", "quor_smtp_u"):
                for import_library in (f"lib{name}.dll.a", f"{name}.lib"):
                    with self.subTest(package=kind, import_library=import_library):
                        work = tempfile.mkdtemp(dir=ROOT)
                        program = os.path.join(work, "host.exe")
                        wide = ["-DQUOR_SMTP_WIDE=1", "-DEXPECT_WIDE"] if name.endswith("_u") else []
                        run([tools + "-gcc-posix", "-std=c11", "-Wall", "-Wextra", "-Werror",
                             *wide, "-I", os.path.join(tree, "include"), consumer,
                             os.path.join(tree, "lib", import_library), "-o", program,
                             "-static-libgcc"])
                        # The DLL beside the program, as a Windows application ships it.
                        shutil.copy2(os.path.join(tree, "bin", name + ".dll"), work)
                        subject = ("from the 16-bit consumer" if wide else "from the 8-bit consumer")
                        done = self.send_and_receive(self.host(kind), program, [SINK.address], subject)
                        self.assertEqual(done.stdout, "0\n")

    def build_msvc_abi_host(self, kind, name, work, defines=()):
        """tests/package/bare_host.c linked by lld-link against the zip's NAME.lib."""
        tree = unpack(kind)
        target, link_options = MSVC_TARGETS[kind]
        obj = os.path.join(work, "host.obj")
        program = os.path.join(work, "host.exe")
        wide = ["-DQUOR_SMTP_WIDE=1"] if name.endswith("_u") else []
        run(["clang-14", f"--target={target}", "-O0", "-ffreestanding", "-fno-builtin",
             "-Wall", "-Wextra", "-Werror", *wide, *defines,
             f'-DQUOR_TEST_SERVER="{SINK.address}"', "-I", os.path.join(tree, "include"),
             "-c", os.path.join(HERE, "bare_host.c"), "-o", obj])
        run(["lld-link-14", "/nologo", "/entry:start", "/subsystem:console", "/nodefaultlib",
             *link_options, obj, os.path.join(tree, "lib", name + ".lib"), f"/out:{program}"])
        shutil.copy2(os.path.join(tree, "bin", name + ".dll"), work)
        return program

    def test_msvc_abi_host_against_each_lib(self):
        for kind, (tools, _, _) in WIDTHS.items():
            for name in ("quor_smtp", "quor_smtp_u"):
                with self.subTest(package=kind, library=name):
                    work = tempfile.mkdtemp(dir=ROOT)
                    program = self.build_msvc_abi_host(kind, name, work)
                    # Imported by its undecorated name, as the DLL exports it.
                    imports = run([tools + "-objdump", "-p", program]).stdout
                    self.assertRegex(imports, rf"DLL Name: {name}\.dll\n.*\n\s*\w+\s+\d+\s+QuorSendMail\n")
                    # Exit code 0: the mail was accepted and the stack is balanced.
                    self.send_and_receive(self.host(kind), program, [], "from the MSVC-ABI host",
                                          cwd=work)

    def test_msvc_abi_consumer_through_find_package(self):
        # The zip's CMake package hands clang-cl and lld-link NAME.lib (on
        # x86 /safeseh refuses the mingw libNAME.dll.a it named before).
        project = os.path.join(HERE, "msvc_consumer")
        for kind in WIDTHS:
            tree = unpack(kind)
            build = tempfile.mkdtemp(dir=ROOT)
            run(["cmake", "-S", project, "-B", build, "-G", "Ninja",
                 "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(project, "clang-cl.cmake"),
                 "-DQUOR_MSVC_TARGET=" + MSVC_TARGETS[kind][0],
                 "-Dquor_smtp_DIR=" + os.path.join(tree, "lib", "cmake", "quor_smtp"),
                 "-DQUOR_TEST_SERVER=" + SINK.address])
            run(["cmake", "--build", build])
            for name in ("quor_smtp", "quor_smtp_u"):
                with self.subTest(package=kind, library=name):
                    with open(os.path.join(build, f"host_{name}.implib")) as f:
                        self.assertEqual(os.path.realpath(f.read().strip()),
                                         os.path.realpath(os.path.join(tree, "lib", name + ".lib")))
                    shutil.copy2(os.path.join(tree, "bin", name + ".dll"), build)
                    self.send_and_receive(self.host(kind), os.path.join(build, f"host_{name}.exe"),
                                          [], "from the MSVC-ABI host", cwd=build)

    def test_msvc_abi_host_stack_check_catches_a_wrong_convention(self):
        # The control of the stack check: on x86 a caller that takes the
        # __stdcall export for __cdecl finds its 11 argument slots popped.
        work = tempfile.mkdtemp(dir=ROOT)
        program = self.build_msvc_abi_host("win32", "quor_smtp", work,
                                           ["-DQUOR_TEST_WRONG_CONVENTION"])
        done = self.host("win32").run(program, [], cwd=work)
        self.assertEqual(done.returncode, 111, done.stdout + done.stderr)

    def test_quor_send_uses_the_dlls_beside_it(self):
        for kind in WIDTHS:
            tree = unpack(kind)
            for wide in ([], ["--wide"]):
                with self.subTest(package=kind, wide=bool(wide)):
                    subject = f"quor-send from the {kind} zip, {'16' if wide else '8'}-bit"
                    done = self.send_and_receive(
                        self.host(kind), os.path.join(tree, "bin", "quor-send.exe"),
                        ["--server", SINK.address, "--from", "ann@a.test", "--to", "bo@b.test",
                         "--subject", subject] + wide, subject, cwd=ROOT)
                    self.assertEqual(done.stdout, "0: the message was accepted by the server\n")

    def test_load_cycles_keep_nothing(self):
        # The zips' DLLs are built by another compiler (clang) than the test
        # builds' (GCC): tests/e2e/test_load_cycles.py on the shipped ones,
        # against its control built here, both widths.
        e2e = os.path.join(SOURCE, "tests", "e2e")
        for kind, (tools, _, wine) in WIDTHS.items():
            tree = unpack(kind)
            work = tempfile.mkdtemp(dir=ROOT)
            cycles, control = os.path.join(work, "load_cycles.exe"), os.path.join(work, "probe_socket.dll")
            run([tools + "-gcc-posix", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(tree, "include"),
                 os.path.join(e2e, "load_cycles.c"), "-o", cycles, "-static", "-lpsapi"])
            run([tools + "-gcc-posix", "-Wall", "-Wextra", "-Werror", "-shared",
                 os.path.join(e2e, "probe_socket.c"), "-o", control, "-static-libgcc", "-Wl,--kill-at",
                 "-lws2_32", "-ladvapi32", "-lsecur32", "-lcrypt32"])
            with self.subTest(package=kind):
                done = subprocess.run(
                    [sys.executable, os.path.join(e2e, "test_load_cycles.py"),
                     "--emulator", getattr(CONFIG, wine), "--cycles-program", cycles,
                     "--control", control,
                     "--library-a", os.path.join(tree, "bin", "quor_smtp.dll"),
                     "--library-u", os.path.join(tree, "bin", "quor_smtp_u.dll"),
                     "--bits", "64" if kind == "win64" else "32"],
                    capture_output=True, text=True)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_version_resources(self):
        source = os.path.join(SOURCE, "tests", "interop", "fixtures", "version_info.c")
        major, minor, patch = CONFIG.version.split(".")
        for kind, (tools, _, _) in WIDTHS.items():
            tree = unpack(kind)
            reader = os.path.join(ROOT, f"version_info_{kind}.exe")
            run([tools + "-gcc-posix", source, "-o", reader, "-municode", "-static", "-lversion"])
            host = self.host(kind)
            for path in WINDOWS_BINARIES:
                with self.subTest(package=kind, binary=path):
                    done = host.run(reader, [host.path(os.path.join(tree, path))])
                    self.assertEqual(done.returncode, 0, done.stderr)
                    info = dict(line.split("=", 1) for line in done.stdout.splitlines())
                    self.assertEqual(info["OriginalFilename"], os.path.basename(path))
                    self.assertEqual(info["FileVersion"], CONFIG.version)
                    self.assertEqual(info["ProductVersion"], CONFIG.version)
                    self.assertEqual(info["CompanyName"], "The quor_smtp developers")
                    self.assertEqual(info["LegalCopyright"],
                                     "Copyright (c) 2026 The quor_smtp developers")
                    self.assertEqual(info["FixedFileVersion"], f"{major}.{minor}.{patch}.0")


class Signing(unittest.TestCase):
    """CPack of a Windows release build signs the zip's binaries when
    QUOR_SIGN_PFX names a certificate (a throwaway one here), and only then."""

    def make_zip(self, config, out, env):
        """The zip CPack makes from `config` into `out` with `env`, unpacked."""
        run(["cpack", "--config", config, "-B", out], env=env)
        zips = glob.glob(os.path.join(out, "*.zip"))
        self.assertEqual(len(zips), 1, zips)
        with zipfile.ZipFile(zips[0]) as archive:
            self.assertEqual([n for n in archive.namelist() if ".sign-" in n], [],
                             "the password file went into the zip")
            archive.extractall(out)
        (tree,) = glob.glob(os.path.join(out, f"quor_smtp-{CONFIG.version}-*/"))
        return tree

    def test_signed_zip_verifies(self):
        work = tempfile.mkdtemp(dir=ROOT)
        key, certificate, pfx = (os.path.join(work, n) for n in ("key.pem", "cert.pem", "sign.pfx"))
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
             "-out", certificate, "-days", "2", "-subj", "/CN=quor_smtp throwaway signer"])
        run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", pfx,
             "-passout", "pass:throwaway"])
        unsigned_env = {k: v for k, v in os.environ.items() if not k.startswith("QUOR_SIGN_")}
        signed_env = dict(unsigned_env, QUOR_SIGN_PFX=pfx, QUOR_SIGN_PASSWORD="throwaway")
        for kind, preset in (("win64", "release-windows"), ("win32", "release-windows-x86")):
            config = os.path.join(CONFIG.release_builds, preset, "CPackConfig.cmake")
            with self.subTest(package=kind):
                self.assertTrue(os.path.exists(config), f"no {config}: run scripts/package.sh")
                signed = self.make_zip(config, os.path.join(work, kind), signed_env)
                unsigned = self.make_zip(config, os.path.join(work, kind + "-unsigned"), unsigned_env)
                for path in WINDOWS_BINARIES:
                    done = run(["osslsigncode", "verify", "-CAfile", certificate,
                                "-in", os.path.join(signed, path)])
                    self.assertIn("Message digest algorithm  : SHA256", done.stdout)
                    self.assertIn("Signature verification: ok", done.stdout)
                    # Without QUOR_SIGN_PFX nothing is signed.
                    self.assertTrue(os.path.exists(os.path.join(unsigned, path)))
                    plain = subprocess.run(
                        ["osslsigncode", "verify", "-in", os.path.join(unsigned, path)],
                        capture_output=True, text=True)
                    self.assertNotEqual(plain.returncode, 0, plain.stdout)
                # A wrong password signs nothing and fails the package.
                wrong = os.path.join(work, kind + "-wrong")
                failed = subprocess.run(["cpack", "--config", config, "-B", wrong],
                                        env=dict(signed_env, QUOR_SIGN_PASSWORD="wrong"),
                                        capture_output=True, text=True)
                self.assertNotEqual(failed.returncode, 0, failed.stdout)
                self.assertEqual(glob.glob(os.path.join(wrong, "*.zip")), [])


class DebianPackage(unittest.TestCase):
    """The .deb installed with apt-get, used from /usr, and removed."""

    def test_install_use_and_remove(self):
        if CONFIG.no_deb_install:
            self.skipTest("--no-deb-install")
        deb = package_path(f"quor_smtp_{CONFIG.version}_*.deb")
        libdir = linux_libdir(unpack("deb"))
        installed_library = os.path.join("/usr", libdir, "libquor_smtp.so.1")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        # Waits for another apt-get or dpkg instead of failing at once.
        apt = ["apt-get", "-y", "-o", "DPkg::Lock::Timeout=600"]
        remove = as_root(apt + ["purge", "quor-smtp"])
        run(as_root(apt + ["install", "--allow-downgrades", os.path.abspath(deb)]), env=env)
        try:
            self.assertTrue(os.path.exists(installed_library))
            done = subprocess.run(
                [sys.executable, os.path.join(SOURCE, "tests", "interop", "test_install.py"),
                 "--installed-prefix", "/usr", "--libdir", libdir, "--cmake", "cmake",
                 "--source-dir", SOURCE, "--generator", "Ninja", "--c-compiler", "cc",
                 "--version", CONFIG.version],
                capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        finally:
            run(remove, env=env)
        self.assertFalse(os.path.exists(installed_library), "removing the package left the library")


def configure(parser):
    parser.add_argument("--packages", required=True, help="the folder of the four packages")
    parser.add_argument("--version", required=True)
    parser.add_argument("--wine64", default=os.path.join(SOURCE, "cmake", "wine-run"))
    parser.add_argument("--wine32", default=os.path.join(SOURCE, "cmake", "wine32-run"))
    parser.add_argument("--release-builds", default=os.path.join(SOURCE, "build"),
                        help="the folder of the release presets' builds (CPack's configs)")
    parser.add_argument("--no-deb-install", action="store_true",
                        help="leave out installing the .deb (needs root or sudo)")


if __name__ == "__main__":
    CONFIG, argv = harness.main(configure)
    ROOT = tempfile.mkdtemp(prefix="quor-packages-")
    SINK = Sink(os.path.join(ROOT, "Maildir")).start()
    try:
        status = harness.run_tests(argv)
    finally:
        SINK.stop()
        shutil.rmtree(ROOT, ignore_errors=True)
    sys.exit(status)
