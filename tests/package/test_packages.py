#!/usr/bin/python3
"""The packages that scripts/package.sh makes, taken as a user takes them:

 - every package holds what it should, and every shipped binary is stripped
   and names its debug file (shipped beside it in debug/, in the archives)
   by a .gnu_debuglink whose CRC matches; Linux libraries have their soname
   and links, DLLs the architecture of their zip, and all export
   QuorSendMail and QuorLastStatus only;
 - each Windows zip, unpacked: a small C host built against its header and
   each of its import libraries (.dll.a and the MSVC .lib) with the mingw
   compiler of its width, a host with no C runtime built by clang and
   lld-link for the MSVC ABI against each .lib (x86 with /safeseh), and its
   own quor-send.exe, send mail under Wine of that width to an aiosmtpd sink,
   the MSVC-ABI host with its stack pointer unchanged by the call; the version
   resources read back right;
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
DOCUMENTS = ["README.md"] + sorted(
    os.path.relpath(path, SOURCE) for path in glob.glob(os.path.join(SOURCE, "docs", "*.md")))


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
            self.assert_holds(tree, WINDOWS_BINARIES + DOCUMENTS + [
                "include/quor_smtp.h",
                "lib/libquor_smtp.dll.a", "lib/libquor_smtp_u.dll.a",
                "lib/quor_smtp.lib", "lib/quor_smtp_u.lib",
                "debug/quor_smtp.dll.debug", "debug/quor_smtp_u.dll.debug",
                "debug/quor-send.exe.debug"])

    def test_linux_packages(self):
        for kind in ("linux-x86_64", "deb"):
            tree = unpack(kind)
            libdir = linux_libdir(tree)
            expected = ["bin/quor-send", "include/quor_smtp.h", "share/man/man1/quor-send.1"]
            expected += [f"share/doc/quor-smtp/{path}" for path in DOCUMENTS]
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

    def test_deb_control(self):
        deb = package_path(f"quor_smtp_{CONFIG.version}_*.deb")
        fields = dict(re.findall(r"^(\w[\w-]*): (.*)$", run(["dpkg-deb", "-f", deb]).stdout,
                                 re.MULTILINE))
        self.assertEqual(fields["Package"], "quor-smtp")
        self.assertEqual(fields["Version"], CONFIG.version)
        self.assertEqual(fields["Architecture"], run(["dpkg", "--print-architecture"]).stdout.strip())
        # From dpkg-shlibdeps: the libraries the binaries link, with versions.
        depends = [d.strip() for d in fields.get("Depends", "").split(",")]
        for library in ("libc6", "libstdc++6", "libidn2-0"):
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

    def test_windows_binaries(self):
        for kind, (tools, pe_format, _) in WIDTHS.items():
            tree = unpack(kind)
            for path in WINDOWS_BINARIES:
                binary = os.path.join(tree, path)
                with self.subTest(package=kind, binary=path):
                    self.check_stripped(binary, tools + "-objdump", tools + "-objcopy",
                                        os.path.join(tree, "debug"))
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
