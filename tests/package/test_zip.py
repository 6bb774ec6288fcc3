"""The Windows ZIP: what it holds, its texts' CR LF line ends, and its exe, unpacked and started
from the unpacked folder under Wine, relaying."""
import os
import shutil
import tempfile
import unittest
import zipfile

from package_checks import VERSION, RelayCheck, harness, made_package, readme_packages_part

PROGRAMS = ["quillmoot.exe", "quillmoot-chat.exe", "quillmoot-web.exe"]
TOP = f"quillmoot-{VERSION}-win32/"
TEXTS = ["README.txt", "LICENSE.txt"]


class Zip(RelayCheck):
    @classmethod
    def setUpClass(cls):
        cls.zip = made_package(".zip")
        cls.folder = tempfile.mkdtemp(prefix="qm-zip-")
        with zipfile.ZipFile(cls.zip) as archive:
            cls.names = archive.namelist()
            archive.extractall(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_file_name_and_contents(self):
        self.assertEqual(os.path.basename(self.zip), f"quillmoot-{VERSION}-win32.zip")
        files = {name for name in self.names if not name.endswith("/")}
        self.assertEqual(files, {TOP + name for name in PROGRAMS + TEXTS})

    def test_the_readme_names_what_it_holds(self):
        said = readme_packages_part()
        self.assertIn(f"`build/packages/quillmoot-{VERSION}-win32.zip`", said)
        for name in PROGRAMS + TEXTS:
            self.assertIn(f"`{name}`", said)

    def test_texts_have_cr_lf_line_ends(self):
        for name in TEXTS:
            with open(os.path.join(self.folder, TOP, name), "rb") as text:
                data = text.read()
            self.assertGreater(data.count(b"\r\n"), 10, name)
            self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), name)
            self.assertEqual(data.count(b"\r"), data.count(b"\r\n"), name)
        with open(os.path.join(self.folder, TOP, "README.txt"), "rb") as readme:
            self.assertTrue(readme.read().startswith(f"Quillmoot {VERSION} for Windows\r\n".encode()))

    def test_the_unpacked_exe_relays_under_wine(self):
        os.environ["QM_EXE"] = "quillmoot.exe"
        server = harness.WineServer()
        server.workdir = os.path.join(self.folder, TOP)  # started from the unpacked folder
        self.check_relays(server)


if __name__ == "__main__":
    unittest.main()
