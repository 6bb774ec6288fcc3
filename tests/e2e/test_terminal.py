"""The native build in a terminal: the dialog drawn in cells, keys that do nothing, a resize,
and Ctrl+C, which closes the window and gives the terminal back as it was."""
import fcntl
import os
import pty
import select
import struct
import termios
import time
import unittest

from harness import needs_native


def set_size(fd, rows, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


@needs_native
class Terminal(unittest.TestCase):
    def setUp(self):
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            os.execv(os.environ["QM_EXE"], [os.environ["QM_EXE"]])
        self.addCleanup(os.close, self.master)
        self.addCleanup(self.kill)
        self.screen = b""

    def kill(self):
        try:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass

    def read_until(self, wanted, timeout=10, since=0):
        deadline = time.monotonic() + timeout
        while wanted not in self.screen[since:]:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, f"{wanted!r} never drawn")
            if select.select([self.master], [], [], left)[0]:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:  # the program has ended and closed the terminal
                    break
        return self.screen

    def exit_code(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        return None

    def test_drawn_in_cells_and_closed_by_ctrl_c(self):
        set_size(self.master, 30, 100)
        before = termios.tcgetattr(self.master)
        screen = self.read_until("Server listening...".encode())
        self.assertIn("Quillmoot".encode(), screen)
        self.assertIn("│Welcome to Quillmoot.".encode(), screen)  # inside the pane's border
        self.assertIn("┌".encode(), screen)

        os.write(self.master, b"\x1b\r")  # Esc and Enter: the dialog handles no commands
        self.assertIsNone(self.exit_code(1))

        mark = len(self.screen)
        set_size(self.master, 40, 120)  # the kernel tells the program with SIGWINCH
        self.read_until(b"Welcome", since=mark)
        self.assertIn(b"\x1b[2J", self.screen[mark:])  # a whole new picture for the new size

        os.write(self.master, b"\x03")
        self.assertEqual(self.exit_code(10), 0)
        self.read_until(b"\x1b[?1049l")  # left the alternate screen
        self.assertTrue(self.screen.endswith(b"\x1b[?25h\x1b[?1049l"))
        self.assertEqual(termios.tcgetattr(self.master)[3] & termios.ECHO, before[3] & termios.ECHO)


if __name__ == "__main__":
    unittest.main()
