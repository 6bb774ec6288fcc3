"""README.md's Windows commands, run as written in a scratch copy of the tree: scripts/run-windows.sh
shows the dialog at its Windows size and Ctrl+C ends it with 0; scripts/screenshot.sh takes
the screenshot."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import unittest

from package_checks import harness, scratch_copy

RUN_WINDOWS = "scripts/run-windows.sh"
SCREENSHOT = "scripts/screenshot.sh"
BUILD_TIME = 600  # a scratch copy's first build and Wine prefix, on a small machine


def accepting():
    try:
        socket.create_connection((harness.HOST, harness.PORT), timeout=2).close()
        return True
    except OSError:
        return False


class WindowsScripts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = scratch_copy()
        cls.env = {name: value for name, value in os.environ.items() if name != "DISPLAY"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree)

    def start(self, command):
        with open(os.path.join(self.tree, "out"), "wb") as out:
            process = subprocess.Popen(["bash", "-c", command], cwd=self.tree, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and (os.killpg(process.pid, signal.SIGKILL), process.wait(10)))
        return process

    def output(self):
        with open(os.path.join(self.tree, "out"), "rb") as out:
            return out.read().decode(errors="replace")

    def pixel(self, env, x, y):
        """The colour of one pixel of the display in env, as ImageMagick writes it."""
        shot = subprocess.run(["import", "-display", env["DISPLAY"], "-window", "root", "-crop", f"1x1+{x}+{y}",
                               "txt:-"], capture_output=True, text=True, timeout=60, check=True)
        return shot.stdout.splitlines()[-1].split()[-1]

    def test_run_windows_on_a_virtual_display_and_ctrl_c_closes_the_window(self):
        wine_dir = os.path.join(self.tree, "build", "windows", "run-wine")
        # Wine runs in a session of its own, out of the script's reach should the test fail
        self.addCleanup(subprocess.run, [os.path.join(self.tree, "tests", "wine", "wine-env.sh"), "stop", wine_dir],
                        capture_output=True, timeout=60)
        process = self.start(RUN_WINDOWS)
        harness.wait_until(accepting, BUILD_TIME, "the server under Wine")
        os.environ["QM_WINE_DIR"] = wine_dir
        tool = harness.WineServer()
        window = tool.window()
        self.assertEqual((window["clientwidth"], window["clientheight"]), (311, 254))
        # Wine draws the caption itself: above the client area the screen differs from the empty root
        caption = (window["left"] + window["width"] // 2, window["top"] + 5)
        self.assertNotEqual(self.pixel(tool.env, *caption), self.pixel(tool.env, 0, 0), "no caption drawn")
        os.killpg(process.pid, signal.SIGINT)  # what Ctrl+C does to the terminal's foreground job
        self.assertEqual(process.wait(60), 0, self.output())
        self.assertFalse(accepting())
        self.assertNotIn("X connection", self.output())

    def test_screenshot(self):
        process = self.start(SCREENSHOT)
        self.assertEqual(process.wait(BUILD_TIME), 0, self.output())
        with open(os.path.join(self.tree, "docs", "screenshot.png"), "rb") as picture:
            header = picture.read(24)
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", header[16:24]), (480, 360))


if __name__ == "__main__":
    unittest.main()
