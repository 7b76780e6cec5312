#!/usr/bin/python3
"""The installed tree: `cmake --install` of the build into a fresh prefix,
which is then moved elsewhere (the package must not depend on where it was
installed), and used the way a host project would use it: through
find_package(quor_smtp CONFIG), through pkg-config, and by running the
installed quor-send. Each consumer sends a real mail to an aiosmtpd sink.
For a Windows build the programs run under Wine, and the version resources
of the installed binaries are read back.

With --installed-prefix the same tests use a tree that is already installed
there (the .deb in /usr) instead of installing one."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from sink import Sink  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = None
HOST = None


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")
    return done


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="quor-install-")
        if CONFIG.installed_prefix:
            cls.prefix = CONFIG.installed_prefix
        else:
            staged = os.path.join(cls.root, "staged")
            run([CONFIG.cmake, "--install", CONFIG.build_dir, "--prefix", staged])
            cls.prefix = os.path.join(cls.root, "moved", "quor")
            os.makedirs(os.path.dirname(cls.prefix))
            shutil.move(staged, cls.prefix)
        cls.libdir = os.path.join(cls.prefix, CONFIG.libdir)
        cls.sink = Sink(os.path.join(cls.root, "Maildir")).start()

    @classmethod
    def tearDownClass(cls):
        cls.sink.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.root)

    def bin(self, name):
        return os.path.join(self.prefix, "bin", name + (".exe" if HOST.windows else ""))

    def run_and_receive(self, program, args, expected_subject, env=None):
        before = len(self.sink.deliveries())
        done = HOST.run(program, args, env=env)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        deliveries = self.sink.deliveries()
        self.assertEqual(len(deliveries), before + 1)
        self.assertIn(b"\r\nSubject: " + expected_subject.encode() + b"\r\n", deliveries[-1][1])
        return done

    def test_layout(self):
        if HOST.windows:
            expected = ["bin/quor_smtp.dll", "bin/quor_smtp_u.dll", "bin/quor-send.exe",
                        "lib/libquor_smtp.dll.a", "lib/libquor_smtp_u.dll.a",
                        "lib/quor_smtp.lib", "lib/quor_smtp_u.lib"]
        else:
            expected = [CONFIG.libdir + "/" + name for name in (
                "libquor_smtp.so.1", "libquor_smtp_u.so.1", "libquor_smtp.so", "libquor_smtp_u.so")]
            expected += ["bin/quor-send", "share/man/man1/quor-send.1"]
        expected += ["include/quor_smtp.h"]
        expected += [CONFIG.libdir + "/" + name for name in (
            "cmake/quor_smtp/quor_smtpConfig.cmake", "cmake/quor_smtp/quor_smtpConfigVersion.cmake",
            "pkgconfig/quor_smtp.pc", "pkgconfig/quor_smtp_u.pc")]
        for path in expected:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(self.prefix, path)), path)
        with open(os.path.join(self.prefix, "include", "quor_smtp.h"), "rb") as installed, \
                open(os.path.join(CONFIG.source_dir, "include", "quor_smtp.h"), "rb") as source:
            self.assertEqual(installed.read(), source.read())

    def test_cmake_consumer(self):
        build = os.path.join(self.work, "build")
        configure = [CONFIG.cmake, "-S", os.path.join(HERE, "consumer"), "-B", build,
                     "-G", CONFIG.generator, f"-DCMAKE_PREFIX_PATH={self.prefix}",
                     f"-DCMAKE_C_COMPILER={CONFIG.c_compiler}",
                     # The build's own flags: a sanitizer build's library needs
                     # its runtime in the program too.
                     f"-DCMAKE_C_FLAGS={CONFIG.c_flags}",
                     f"-DCMAKE_EXE_LINKER_FLAGS={CONFIG.exe_linker_flags}"]
        if CONFIG.toolchain:
            # The cross toolchain searches packages under its own root only:
            # name the package's folder, as a cross-building host would.
            configure += [f"-DCMAKE_TOOLCHAIN_FILE={CONFIG.toolchain}",
                          f"-Dquor_smtp_DIR={self.libdir}/cmake/quor_smtp"]
        run(configure)
        run([CONFIG.cmake, "--build", build])
        for name in ("quor_smtp", "quor_smtp_u"):
            # mingw-w64 is handed the GNU import library; MSVC-ABI consumers
            # get NAME.lib (tests/package/msvc_consumer).
            with open(os.path.join(build, name + ".linker-file")) as f:
                linked = os.path.basename(f.read().strip())
            if HOST.windows:
                self.assertEqual(linked, f"lib{name}.dll.a")
            else:
                self.assertEqual(linked, f"lib{name}.so.{CONFIG.version}")
        for width in ("a", "u"):
            with self.subTest(width=width):
                program = os.path.join(build, "consumer_" + width + (".exe" if HOST.windows else ""))
                if HOST.windows:
                    # Beside the program, as a Windows application ships its DLLs.
                    for dll in ("quor_smtp.dll", "quor_smtp_u.dll"):
                        shutil.copy2(os.path.join(self.prefix, "bin", dll), build)
                subject = "from the 16-bit consumer" if width == "u" else "from the 8-bit consumer"
                done = self.run_and_receive(program, [self.sink.address], subject)
                self.assertEqual(done.stdout, "0\n")

    def test_cmake_package_refuses_another_major_version(self):
        build = os.path.join(self.work, "build")
        project = os.path.join(self.work, "project")
        os.mkdir(project)
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            # A language, so that CMake also searches lib/<multiarch>/cmake (the .deb's).
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(p C)\n"
                    "find_package(quor_smtp 2 CONFIG REQUIRED)\n")
        done = subprocess.run([CONFIG.cmake, "-S", project, "-B", build,
                               f"-DCMAKE_PREFIX_PATH={self.prefix}"],
                              capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn(CONFIG.version, done.stderr)  # "found ... version 1.x.y, not suitable"

    def pkg_config(self, *args):
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"),
                   PKG_CONFIG_LIBDIR=os.path.join(self.libdir, "pkgconfig"))
        return run(["pkg-config", *args], env=env).stdout.split()

    def test_pkg_config_consumer(self):
        self.assertEqual(self.pkg_config("--modversion", "quor_smtp"), [CONFIG.version])
        self.assertIn("-DQUOR_SMTP_WIDE=1", self.pkg_config("--cflags", "quor_smtp_u"))
        self.assertNotIn("-DQUOR_SMTP_WIDE=1", self.pkg_config("--cflags", "quor_smtp"))
        for name, extra in (("quor_smtp", []), ("quor_smtp_u", ["-DEXPECT_WIDE"])):
            with self.subTest(package=name):
                flags = self.pkg_config("--cflags", "--libs", name)
                # The moved tree's own header, found through the .pc file's place
                # (pkg-config may leave out the system's /usr/include).
                includes = [os.path.normpath(f[2:]) for f in flags if f.startswith("-I")]
                include_dir = os.path.join(self.prefix, "include")
                self.assertIn(includes, ([include_dir], []) if include_dir == "/usr/include"
                              else ([include_dir],))
                program = os.path.join(self.work, name + (".exe" if HOST.windows else ""))
                command = [CONFIG.c_compiler, "-std=c11", "-Wall", "-Werror",
                           *shlex.split(CONFIG.c_flags), *shlex.split(CONFIG.exe_linker_flags),
                           os.path.join(HERE, "consumer", "consumer.c"), "-o", program,
                           *extra, *flags]
                env = None
                if HOST.windows:
                    command.append("-static-libgcc")
                    shutil.copy2(os.path.join(self.prefix, "bin", name + ".dll"), self.work)
                else:
                    env = {"LD_LIBRARY_PATH": self.libdir}
                run(command)
                subject = ("from the 16-bit consumer" if name.endswith("_u")
                           else "from the 8-bit consumer")
                self.run_and_receive(program, [self.sink.address], subject, env=env)

    def test_installed_quor_send_finds_its_library(self):
        for wide in (False, True):
            with self.subTest(wide=wide):
                subject = f"installed quor-send, wide={wide}"
                args = ["--server", self.sink.address, "--from", "ann@a.test", "--to",
                        "bo@b.test", "--subject", subject] + (["--wide"] if wide else [])
                done = self.run_and_receive(self.bin("quor-send"), args, subject)
                self.assertEqual(done.stdout, "0: the message was accepted by the server\n")

    def test_version_resources(self):
        if not HOST.windows:
            self.skipTest("Windows binaries only")
        major, minor, patch = CONFIG.version.split(".")
        for name, description in (("quor_smtp.dll", "8-bit text"),
                                  ("quor_smtp_u.dll", "16-bit text"),
                                  ("quor-send.exe", "command line")):
            with self.subTest(binary=name):
                done = HOST.run(CONFIG.version_info, [HOST.path(os.path.join(self.prefix, "bin",
                                                                             name))])
                self.assertEqual(done.returncode, 0, done.stderr)
                info = dict(line.split("=", 1) for line in done.stdout.splitlines())
                self.assertIn(description, info["FileDescription"])
                self.assertEqual(info["ProductName"], "quor_smtp")
                self.assertEqual(info["OriginalFilename"], name)
                self.assertEqual(info["FileVersion"], CONFIG.version)
                self.assertEqual(info["ProductVersion"], CONFIG.version)
                self.assertEqual(info["FixedFileVersion"], f"{major}.{minor}.{patch}.0")


def configure(parser):
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", default="", help="the build to install (without --installed-prefix)")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--c-compiler", required=True)
    parser.add_argument("--toolchain", default="")
    parser.add_argument("--c-flags", default="")
    parser.add_argument("--exe-linker-flags", default="")
    parser.add_argument("--version", required=True)
    parser.add_argument("--version-info", default="", help="the version_info program (Windows)")
    parser.add_argument("--installed-prefix", default="",
                        help="test the tree installed there instead of installing the build")
    parser.add_argument("--libdir", default="lib", help="the libraries' folder under the prefix")


if __name__ == "__main__":
    CONFIG, argv = harness.main(configure)
    HOST = harness.Host(CONFIG.emulator)
    sys.exit(harness.run_tests(argv))
