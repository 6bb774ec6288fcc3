"""The Debian package installed, upgraded (the same package with a higher version) and removed
in a throwaway root: a copy-on-write view of this machine's own root, an overlay whose upper
layer is a scratch folder, mounted in a private mount namespace for each step. dpkg and the
maintainer scripts run there as on a real system, chrooted, and nothing they write reaches the
machine. Once where systemd is absent, once with a stand-in systemctl that records what it is
asked and says that the relay runs."""
import os
import shutil
import subprocess
import tempfile
import unittest

from package_checks import VERSION, made_package

UPGRADE = VERSION + "+1"
MOUNT = """
mount -t overlay qm-root -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$1/root"
mount --bind /dev "$1/root/dev"
exec chroot "$1/root" /bin/sh -ec "$2"
"""
# A booted systemd as the maintainer scripts see it: /run/systemd/system, no policy that
# forbids starting services, and systemctl, here a stand-in that logs each call.
FAKE_SYSTEMD = """
mkdir -p /run/systemd/system
rm -f /usr/sbin/policy-rc.d
cat >/usr/bin/systemctl <<'STUB'
#!/bin/sh
echo "$*" >>/qm-systemctl.log
case "$*" in *is-enabled*) echo disabled ;; esac
exit 0
STUB
"""
# The package's services, as the maintainer scripts name them together.
SERVICES = "quillmoot-bridge.service quillmoot-web.service quillmoot.service"
STATE = "/var/lib/systemd/deb-systemd-helper-enabled/quillmoot.service.dsh-also"
ENABLED = "/etc/systemd/system/multi-user.target.wants/quillmoot.service"


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare for its mounts")
class InstallUpgradeRemove(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="qm-debs-")
        cls.debs = {VERSION: made_package(".deb"), UPGRADE: os.path.join(cls.scratch, "upgrade.deb")}
        tree = os.path.join(cls.scratch, "tree")
        subprocess.run(["dpkg-deb", "-R", cls.debs[VERSION], tree], check=True, timeout=60)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as text:
            fields = text.read()
        with open(control, "w") as text:
            text.write(fields.replace(f"\nVersion: {VERSION}\n", f"\nVersion: {UPGRADE}\n"))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, cls.debs[UPGRADE]], check=True,
                       capture_output=True, timeout=60)
        listing = run("dpkg-deb", "--contents", cls.debs[VERSION]).stdout.splitlines()
        cls.files = [line.split()[5].removeprefix(".") for line in listing if line.startswith("-")]
        conffiles = run("dpkg-deb", "--info", cls.debs[VERSION], "conffiles")  # none yet: fails
        cls.conffiles = [path for path in cls.files if path in conffiles.stdout.split()]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch)

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="qm-root-")
        self.addCleanup(shutil.rmtree, self.root)
        for layer in ("upper", "work", "root"):
            os.mkdir(os.path.join(self.root, layer))
        packages = os.path.join(self.root, "upper", "qm-packages")
        os.mkdir(packages)
        for version, deb in self.debs.items():
            shutil.copy(deb, os.path.join(packages, f"quillmoot_{version}.deb"))

    def inside(self, script):
        """Runs the shell script as root in the throwaway root; fails unless it succeeds."""
        result = run("unshare", "--mount", "--propagation", "private", "sh", "-ec", MOUNT, "sh", self.root,
                     script, env={"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "LC_ALL": "C.UTF-8"})
        self.assertEqual(result.returncode, 0, f"{script}\n{result.stdout}{result.stderr}")
        return result.stdout

    def status(self):
        return self.inside("dpkg-query -W -f '${db:Status-Abbrev}${Version}' quillmoot 2>/dev/null || true")

    def present(self, *paths):
        """Which of the paths exist in the root."""
        quoted = " ".join(f"'{path}'" for path in paths)
        return self.inside(f'for path in {quoted}; do if [ -e "$path" ]; then echo "$path"; fi; done').splitlines()

    def calls(self):
        """What systemctl was asked since the last look."""
        return self.inside("cat /qm-systemctl.log 2>/dev/null || true; rm -f /qm-systemctl.log").splitlines()

    def test_where_systemd_is_absent_the_files_come_and_go(self):
        self.assertEqual(self.status(), "")
        self.assertIn("Unpacking quillmoot", self.inside(f"dpkg -i /qm-packages/quillmoot_{VERSION}.deb"))
        self.assertEqual(self.status(), f"ii {VERSION}")
        self.assertEqual(self.present(*self.files), self.files)
        self.assertEqual(self.present(STATE, ENABLED), [STATE])  # known to the helper, not enabled
        # the bridge's settings may hold the broker's password: root's alone, as installed
        self.assertEqual(self.inside("stat -c '%a %U:%G' /etc/quillmoot/bridge.env"), "600 root:root\n")
        self.inside(f"dpkg -i /qm-packages/quillmoot_{UPGRADE}.deb")
        self.assertEqual(self.status(), f"ii {UPGRADE}")
        self.assertEqual(self.present(*self.files), self.files)
        self.inside("dpkg --remove quillmoot")
        self.assertEqual(self.present(*self.files), self.conffiles)  # kept until the purge
        self.inside("dpkg --purge quillmoot")
        self.assertEqual(self.status(), "")
        self.assertEqual(self.present(*self.files), [])
        self.assertEqual(self.present(STATE, ENABLED), [])

    def test_under_systemd_nothing_starts_and_a_running_relay_is_restarted_and_stopped(self):
        self.inside(FAKE_SYSTEMD)
        self.inside(f"dpkg -i /qm-packages/quillmoot_{VERSION}.deb")
        self.assertEqual(self.calls(), ["--system daemon-reload"])  # neither enabled nor started
        self.assertEqual(self.present(ENABLED), [])
        self.inside(f"dpkg -i /qm-packages/quillmoot_{UPGRADE}.deb")
        self.assertEqual(self.calls(), ["--system daemon-reload", f"try-restart {SERVICES}"])
        self.inside("dpkg --remove quillmoot")
        self.assertEqual(self.calls(), [f"stop {SERVICES}", "--system daemon-reload"])
        self.inside("dpkg --purge quillmoot")
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
