"""What the package tests share: the package the preset's workflow made, and a relay check of a server
started from the package's own files, with the end-to-end tests' harness; a scratch copy of the
source tree for the README's scripts; the README and its pages."""
import glob
import os
import shutil
import sys
import tempfile
import unittest

SOURCE = os.environ["QM_SOURCE_DIR"]
VERSION = os.environ["QM_VERSION"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import documentation  # noqa: E402  (found through the path above)
import harness  # noqa: E402


def pages():
    """README.md and the pages of docs/ of the source tree, as (path from its top, text)."""
    return documentation.pages(SOURCE)


def readme_packages_part():
    """The README's part on the packages: what it says each holds."""
    readme = dict(pages())["README.md"]
    return readme.split("\n## Packages\n", 1)[1].split("\n## ", 1)[0]


def made_package(suffix):
    """The one package file with this suffix in the packages' folder."""
    found = glob.glob(os.path.join(os.environ["QM_PACKAGE_DIR"], "*" + suffix))
    if len(found) != 1:
        raise AssertionError(f"expected one *{suffix} package, found {found}")
    return found[0]


class RelayCheck(unittest.TestCase):
    """Starts the given server and has two clients relay through it, then closes it."""

    def check_relays(self, server):
        server.start()
        self.addCleanup(server.stop)
        harness.wait_until(lambda: (server.pane() or b"").endswith(harness.LISTENING), 60, "the server to listen")
        a = harness.Client()
        self.addCleanup(a.close)
        harness.wait_until(lambda: server.pane().count(b"New client.\n") == 1, 10, "the first client")
        b = harness.Client()
        self.addCleanup(b.close)
        harness.wait_until(lambda: server.pane().count(b"New client.\n") == 2, 10, "the second client")
        a.send(b"hello from the package\0")
        self.assertEqual(b.unit(), b"hello from the package")
        b.send(b"and back\0")
        self.assertEqual(a.unit(), b"and back")
        harness.wait_until(lambda: server.pane().endswith(b"and back"), 10, "the pane to show the reply")
        server.close()
        self.assertEqual(server.wait_exit(20), 0)


def scratch_copy():
    """A copy of the source tree without its builds, in which a script may build and write."""
    copy = tempfile.mkdtemp(prefix="qm-readme-")
    shutil.copytree(SOURCE, copy, dirs_exist_ok=True, symlinks=True,
                    ignore=lambda folder, names: {"build", ".git"} if folder == SOURCE else set())
    return copy
