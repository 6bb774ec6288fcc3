"""The Debian package: what it holds and with which modes, its control data, the systemd unit
and the man pages as Debian's tools see them, lintian's word, and its server, run from an
extracted copy, relaying."""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from package_checks import SOURCE, VERSION, RelayCheck, harness, made_package

PROGRAMS = ["quillmoot", "quillmoot-chat", "quillmoot-web"]  # each with its man page
DOCS = "usr/share/doc/quillmoot/"
UNIT = "usr/lib/systemd/system/quillmoot.service"
WEB_UNIT = "usr/lib/systemd/system/quillmoot-web.service"
EXPECTED = {f"usr/bin/{name}": 0o755 for name in PROGRAMS}
EXPECTED |= {f"usr/share/man/man1/{name}.1.gz": 0o644 for name in PROGRAMS}
EXPECTED |= {DOCS + "README.md": 0o644, DOCS + "copyright": 0o644, DOCS + "changelog.gz": 0o644, UNIT: 0o644,
             WEB_UNIT: 0o644}
SANDBOX = {"DynamicUser": "yes", "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "yes",
           "PrivateTmp": "yes", "PrivateDevices": "yes", "CapabilityBoundingSet": ""}
# Each unit: the program it runs, its own address families, what it comes after.
UNITS = {UNIT: ("/usr/bin/quillmoot", "AF_INET", "network.target"),
         WEB_UNIT: ("/usr/bin/quillmoot-web", "AF_INET AF_UNIX", "network.target quillmoot.service")}


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **options)


class Deb(RelayCheck):
    @classmethod
    def setUpClass(cls):
        cls.deb = made_package(".deb")
        cls.root = tempfile.mkdtemp(prefix="qm-deb-")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def test_file_name_and_control_fields(self):
        self.assertEqual(os.path.basename(self.deb), f"quillmoot_{VERSION}_amd64.deb")
        fields = run("dpkg-deb", "-f", self.deb, "Package", "Version", "Architecture", "Section").stdout
        self.assertEqual(fields, f"Package: quillmoot\nVersion: {VERSION}\nArchitecture: amd64\nSection: net\n")
        self.assertRegex(run("dpkg-deb", "-f", self.deb, "Depends").stdout, r"\blibc6 \(>= [0-9.]+\)")

    def test_files_owners_and_modes(self):
        listing = run("dpkg-deb", "--contents", self.deb).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _, _, _, path = line.split(maxsplit=5)
            self.assertEqual(owner, "root/root", path)
            path = path.removeprefix("./")
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", path)
            else:
                self.assertEqual(mode[0], "-", path)  # no links, devices or the like
                files[path] = sum(1 << (8 - i) for i, flag in enumerate(mode[1:]) if flag != "-")
        self.assertEqual(files, EXPECTED)

    def test_cmake_install_puts_the_same_files_under_a_prefix(self):
        prefix = tempfile.mkdtemp(prefix="qm-prefix-")
        self.addCleanup(shutil.rmtree, prefix)
        run("cmake", "--install", os.environ["QM_BUILD_DIR"], "--prefix", prefix, check=True)
        installed = {os.path.relpath(os.path.join(folder, name), prefix)
                     for folder, _, names in os.walk(prefix) for name in names}
        self.assertEqual(installed, {path.removeprefix("usr/") for path in EXPECTED})

    def test_nothing_runs_on_install_so_the_unit_is_not_enabled(self):
        control = tempfile.mkdtemp(prefix="qm-control-")
        self.addCleanup(shutil.rmtree, control)
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True, timeout=60)
        self.assertEqual(sorted(os.listdir(control)), ["control", "md5sums"])

    def test_units_run_the_packaged_programs_sandboxed_and_systemd_accepts_them(self):
        for path, (program, families, after) in UNITS.items():
            with self.subTest(unit=path):
                settings = {}
                with open(os.path.join(self.root, path)) as unit:
                    for line in unit:
                        if "=" in line and not line.startswith("#"):
                            key, _, value = line.strip().partition("=")
                            settings.setdefault(key, value)
                self.assertEqual(settings["ExecStart"], program)
                self.assertEqual(settings["WantedBy"], "multi-user.target")
                self.assertEqual(settings["After"], after)
                self.assertEqual(settings["StandardOutput"], "journal")
                self.assertEqual({key: settings.get(key) for key in SANDBOX}, SANDBOX)
                self.assertEqual(settings["RestrictAddressFamilies"], families)
                self.assert_systemd_accepts(path)

    def assert_systemd_accepts(self, path):
        """systemd-analyze verify resolves the unit's dependencies, binary and man page in the extracted tree."""
        root = tempfile.mkdtemp(prefix="qm-root-")
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(self.root, root, dirs_exist_ok=True, symlinks=True)
        shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                        dirs_exist_ok=True, symlinks=True)
        for unit in UNITS:
            shutil.copy(os.path.join(self.root, unit), os.path.join(root, unit))
        result = run("systemd-analyze", "verify", f"--root={root}", os.path.join(root, path),
                     env=dict(os.environ, MANPATH=os.path.join(root, "usr/share/man")))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_man_pages_render_without_warnings(self):
        for name in PROGRAMS:
            page = os.path.join(self.root, f"usr/share/man/man1/{name}.1.gz")
            with gzip.open(page) as packed, open(os.path.join(SOURCE, "man", f"{name}.1"), "rb") as source:
                self.assertEqual(packed.read(), source.read())
            lint = run("mandoc", "-T", "lint", "-W", "style", page)
            self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
            with gzip.open(page) as packed:
                groff = subprocess.run(["groff", "-man", "-ww", "-z"], input=packed.read(), capture_output=True,
                                       timeout=60)
            self.assertEqual((groff.returncode, groff.stderr), (0, b""))
            shown = run("man", "-l", page, env=dict(os.environ, MANWIDTH="80"))
            self.assertEqual((shown.returncode, shown.stderr), (0, ""))
            for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES"):
                self.assertRegex(shown.stdout, rf"(?m)^{section}$")

    def test_copyright_holds_the_licence(self):
        with open(os.path.join(self.root, DOCS, "copyright")) as copyright, \
             open(os.path.join(SOURCE, "LICENSE")) as licence:
            text = copyright.read()
            self.assertTrue(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
            self.assertIn("\nCopyright: 2026 The Quillmoot developers\nLicense: Expat\n", text)
            words = re.findall(r"\w+", licence.read().partition("Permission ")[2])
            self.assertEqual(re.findall(r"\w+", text.partition("Permission ")[2]), words)

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error_or_warning(self):
        result = run("lintian", "--pedantic", "--display-info", "--fail-on", "error,warning", self.deb)
        print(result.stdout, end="")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotRegex(result.stdout, r"(?m)^[EW]: ")

    def test_the_readme_installs_this_file_and_apt_would(self):
        name = os.path.basename(self.deb)
        with open(os.path.join(SOURCE, "README.md")) as readme:
            self.assertTrue(f"apt install ./build/packages/{name}\n" in readme.read(), f"README.md does not install {name}")
        result = run("apt-get", "install", "--simulate", "-o", "Debug::NoLocking=1", self.deb)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^(Inst quillmoot |quillmoot is already)")

    def test_the_extracted_server_relays(self):
        os.environ["QM_EXE"] = os.path.join(self.root, "usr/bin/quillmoot")
        self.check_relays(harness.NativeServer())


if __name__ == "__main__":
    unittest.main()
