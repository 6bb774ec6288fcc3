"""The Debian package: what it holds and with which modes, its control data and maintainer
scripts, the systemd unit and the man pages as Debian's tools see them, lintian's word, and its
server, run from an extracted copy, relaying. Installing it is test_deb_install.py's."""
import glob
import gzip
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

from package_checks import SOURCE, VERSION, RelayCheck, harness, made_package, readme_packages_part

PROGRAMS = ["quillmoot", "quillmoot-chat", "quillmoot-bridge", "quillmoot-web"]  # each with its man page
DOCS = "usr/share/doc/quillmoot/"
UNIT = "lib/systemd/system/quillmoot.service"
UNITS = [UNIT, "lib/systemd/system/quillmoot-bridge.service", "lib/systemd/system/quillmoot-web.service"]
BRIDGE_UNIT, WEB_UNIT = UNITS[1:]
CONFFILES = ["etc/quillmoot/bridge.env"]
EXPECTED = {f"usr/bin/{name}": 0o755 for name in PROGRAMS}
EXPECTED |= {f"usr/share/man/man1/{name}.1.gz": 0o644 for name in PROGRAMS}
SOURCE_DOCS = os.path.join(SOURCE, "docs")
PAGES = ["docs/" + name for name in sorted(os.listdir(SOURCE_DOCS)) if name.endswith((".md", ".png"))]
# The README and its pages stay uncompressed, so that their links lead somewhere
EXPECTED |= {DOCS + "README.md": 0o644, DOCS + "copyright": 0o644, DOCS + "changelog.gz": 0o644}
EXPECTED |= {DOCS + page: 0o644 for page in PAGES}
EXPECTED |= {"usr/share/lintian/overrides/quillmoot": 0o644}  # the mode of CONFFILES, below
EXPECTED |= {path: 0o644 for path in UNITS}
EXPECTED |= {path: 0o600 for path in CONFFILES}  # it may hold the broker's password
# What CMake's install step stages for the prefix /usr: the same, uncompressed, without Debian's own
# files, the units under /usr.
INSTALLED = {f"usr/bin/{name}" for name in PROGRAMS} | {f"usr/share/man/man1/{name}.1" for name in PROGRAMS}
INSTALLED |= {DOCS + "README.md"} | {DOCS + page for page in PAGES} | {"usr/" + unit for unit in UNITS} | set(CONFFILES)
SANDBOX = {"DynamicUser": "yes", "NoNewPrivileges": "yes", "ProtectSystem": "strict", "ProtectHome": "yes",
           "PrivateTmp": "yes", "PrivateDevices": "yes", "CapabilityBoundingSet": "",
           "RestrictAddressFamilies": "AF_INET AF_UNIX"}
# A relay that never listens fails its start rather than showing as running.
READINESS = {"Type": "notify", "TimeoutStartSec": "10", "Restart": "on-failure"}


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

    def test_the_readme_names_what_it_holds(self):
        said = readme_packages_part()
        for path in [f"usr/bin/{name}" for name in PROGRAMS] + UNITS + CONFFILES:
            folder, name = os.path.split(path)
            self.assertRegex(said, rf"`(/{re.escape(folder)}/)?{re.escape(name)}`", path)
            self.assertIn(f"`/{folder}", said, path)
        self.assertIn(f"`/{DOCS.rstrip('/')}`: this README, its pages (docs/), the copyright and the changelog", said)

    def test_cmake_install_stages_the_same_files(self):
        # /etc's file goes to /etc for the prefix /usr, so the install is staged, as packagers do
        staging = tempfile.mkdtemp(prefix="qm-destdir-")
        self.addCleanup(shutil.rmtree, staging)
        run("cmake", "--install", os.environ["QM_BUILD_DIR"], check=True, env=dict(os.environ, DESTDIR=staging))
        installed = {os.path.relpath(os.path.join(folder, name), staging)
                     for folder, _, names in os.walk(staging) for name in names}
        self.assertEqual(installed, INSTALLED)

    def test_maintainer_scripts_and_no_stop_before_an_upgrade(self):
        control = tempfile.mkdtemp(prefix="qm-control-")
        self.addCleanup(shutil.rmtree, control)
        subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True, timeout=60)
        self.assertEqual(sorted(os.listdir(control)), ["conffiles", "control", "md5sums", "postinst", "postrm", "prerm"])
        for script in ("postinst", "postrm", "prerm"):
            self.assertEqual(run("sh", "-n", os.path.join(control, script)).returncode, 0, script)
        with open(os.path.join(control, "conffiles")) as conffiles:
            self.assertEqual(conffiles.read(), "".join(f"/{path}\n" for path in CONFFILES))

    def test_bridge_unit_is_sandboxed_takes_its_settings_from_etc_and_the_brokers_are_only_suggested(self):
        with open(os.path.join(self.root, BRIDGE_UNIT)) as unit:
            settings = dict(line.strip().partition("=")[::2] for line in unit if "=" in line and line[0] != "#")
        self.assertEqual(settings["EnvironmentFile"], "/" + CONFFILES[0])
        self.assertTrue(settings["ExecStart"].startswith("/usr/bin/quillmoot-bridge "))
        # status 1 is a session taken over by another bridge under the same name: no restart fights it
        self.assertEqual((settings["Restart"], settings["RestartPreventExitStatus"]), ("on-failure", "1"))
        self.assertEqual({key: settings.get(key) for key in SANDBOX if key != "RestrictAddressFamilies"},
                         {key: value for key, value in SANDBOX.items() if key != "RestrictAddressFamilies"})
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Suggests").stdout, "mosquitto | nats-server\n")
        self.assertEqual(run("dpkg-deb", "-f", self.deb, "Recommends").stdout.strip(), "")
        depends = run("dpkg-deb", "-f", self.deb, "Depends").stdout
        self.assertRegex(depends, r"\blibmosquitto1\b")
        self.assertRegex(depends, r"\blibnats3\.4\b")

    def test_web_unit_is_sandboxed_and_comes_after_the_relay(self):
        with open(os.path.join(self.root, WEB_UNIT)) as unit:
            settings = dict(line.strip().partition("=")[::2] for line in unit if "=" in line and line[0] != "#")
        self.assertEqual(settings["ExecStart"], "/usr/bin/quillmoot-web")
        self.assertEqual(settings["After"], "network.target quillmoot.service")
        self.assertEqual(settings["StandardOutput"], "journal")
        self.assertEqual({key: settings.get(key) for key in SANDBOX}, SANDBOX)

    def test_unit_runs_the_packaged_server_sandboxed_and_systemd_accepts_it(self):
        settings = {}
        with open(os.path.join(self.root, UNIT)) as unit:
            for line in unit:
                if "=" in line and not line.startswith("#"):
                    key, _, value = line.strip().partition("=")
                    settings.setdefault(key, value)
        self.assertEqual(settings["ExecStart"], "/usr/bin/quillmoot")
        self.assertEqual(settings["WantedBy"], "multi-user.target")
        self.assertEqual(settings["StandardOutput"], "journal")
        self.assertEqual({key: settings.get(key) for key in SANDBOX}, SANDBOX)
        self.assertEqual({key: settings.get(key) for key in READINESS}, READINESS)
        # verify resolves the unit's dependencies, binary and man page inside the extracted tree
        root = tempfile.mkdtemp(prefix="qm-root-")
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(self.root, root, dirs_exist_ok=True, symlinks=True)
        shutil.copytree("/lib/systemd/system", os.path.join(root, "lib/systemd/system"),
                        dirs_exist_ok=True, symlinks=True)
        for unit in UNITS:
            shutil.copy(os.path.join(self.root, unit), os.path.join(root, unit))
        # with the README's drop-in that keeps the relay to the local network
        with open(os.path.join(SOURCE, "README.md")) as readme:
            drop_in = re.search(r"```ini\n(\[Service\]\nIPAddressDeny=any\nIPAddressAllow=[^`]*)```", readme.read())
        self.assertIsNotNone(drop_in, "README.md shows no local-network drop-in")
        os.makedirs(os.path.join(root, "etc/systemd/system/quillmoot.service.d"))
        with open(os.path.join(root, "etc/systemd/system/quillmoot.service.d/local.conf"), "w") as conf:
            conf.write(drop_in.group(1))
        with open(os.path.join(self.root, UNIT)) as unit:
            self.assertIn("\n#   " + drop_in.group(1).rstrip("\n").replace("\n", "\n#   ") + "\n", unit.read())
        result = run("systemd-analyze", "verify", f"--root={root}", *(os.path.join(root, unit) for unit in UNITS),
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
            if name == "quillmoot":
                for section in ("EXAMPLES", "CAVEATS", "AUTHORS"):
                    self.assertRegex(shown.stdout, rf"(?m)^{section}$")

    def test_every_man_page_has_the_same_footer_with_the_version(self):
        footers = {}
        for page in glob.glob(os.path.join(SOURCE, "man", "*.1")):
            with open(page) as text:
                title = next(line for line in text if line.startswith(".TH "))
            name, section, date, source, manual = shlex.split(title)[1:]
            self.assertEqual((name, section), (os.path.basename(page)[:-2].upper(), "1"))
            footers[os.path.basename(page)] = (date, source, manual)
        self.assertGreaterEqual(len(footers), len(PROGRAMS))
        self.assertEqual(set(footers.values()), {(min(footers.values())[0], f"Quillmoot {VERSION}", "User Commands")})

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
