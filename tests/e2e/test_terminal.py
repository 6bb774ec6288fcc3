"""The native build in a terminal: the dialog drawn in cells, keys that do nothing, a resize,
a terminal nobody has sized, one that stops reading, and the closing signals, which close the
window and give the terminal back as it was, whatever state the terminal or the process is in."""
import fcntl
import os
import pty
import resource
import select
import signal
import struct
import termios
import time
import unittest

from harness import Client, needs_native

ENTER, RESTORE = b"\x1b[?1049h", b"\x1b[?25h\x1b[?1049l"


def set_size(fd, rows, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


class PtyServer:
    """The native quillmoot on a pseudo-terminal of its own, whose screen output is collected."""

    def __init__(self, case, env=None, wrapper=()):
        """wrapper: a command that runs the program, which it is given as its last argument."""
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            command = [*wrapper, os.environ["QM_EXE"]]
            os.execvpe(command[0], command, env or os.environ)
        case.addCleanup(os.close, self.master)
        case.addCleanup(self.kill)
        self.case = case
        self.screen = b""

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass

    def read_until(self, wanted, timeout=10, since=0):
        deadline = time.monotonic() + timeout
        while wanted not in self.screen[since:]:
            left = deadline - time.monotonic()
            self.case.assertGreater(left, 0, f"{wanted!r} never drawn")
            if select.select([self.master], [], [], left)[0]:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:  # the program has ended and closed the terminal
                    break
        return self.screen

    def drain(self, timeout=2):
        """Everything the program wrote, read until it has closed the terminal or timeout seconds pass."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and select.select([self.master], [], [], deadline - time.monotonic())[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.screen += chunk
        return self.screen

    def exit_code(self, timeout):
        """The exit code once the program has ended, or None if it is still running after timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        return None

    def echo(self):
        return termios.tcgetattr(self.master)[3] & termios.ECHO


@needs_native
class Terminal(unittest.TestCase):
    def test_drawn_in_cells_and_closed_by_ctrl_c(self):
        server = PtyServer(self)
        set_size(server.master, 30, 100)
        before = server.echo()
        screen = server.read_until("Server listening...".encode())
        self.assertIn("Quillmoot".encode(), screen)
        self.assertIn("│Welcome to Quillmoot.".encode(), screen)  # inside the pane's border
        self.assertIn("┌".encode(), screen)

        os.write(server.master, b"\x1b\r")  # Esc and Enter: the dialog handles no commands
        self.assertIsNone(server.exit_code(1))

        mark = len(server.screen)
        set_size(server.master, 40, 120)  # the kernel tells the program with SIGWINCH
        server.read_until(b"Welcome", since=mark)
        self.assertIn(b"\x1b[2J", server.screen[mark:])  # a whole new picture for the new size

        os.write(server.master, b"\x03")
        self.assertEqual(server.exit_code(10), 0)
        server.read_until(b"\x1b[?1049l")  # left the alternate screen
        self.assertTrue(server.screen.endswith(b"\x1b[0m" + RESTORE))
        self.assertEqual(server.echo(), before)

    def test_a_terminal_nobody_has_sized_is_drawn_at_80_by_24(self):
        server = PtyServer(self)  # a new pseudo-terminal reports 0 columns and 0 rows
        screen = server.read_until("│Welcome to Quillmoot.".encode())
        # The dialog, 54 x 23 cells, centred on 80 x 24: its top row starts at row 1, column 14.
        self.assertIn(b"\x1b[1;14H\x1b[0m" + "┌".encode(), screen)
        os.write(server.master, b"\x03")
        self.assertEqual(server.exit_code(10), 0)

    def test_a_closing_signal_ends_it_with_0_and_gives_the_screen_back_while_the_terminal_has_stopped_reading(self):
        stalls = {"Ctrl+S": self.press_ctrl_s, "a terminal never read": self.paint_without_reading}
        for number in (signal.SIGTERM, signal.SIGHUP):
            for stall_name, stall in stalls.items():
                with self.subTest(signal=number.name, stall=stall_name):
                    server = PtyServer(self)
                    set_size(server.master, 30, 100)
                    before = server.echo()
                    server.read_until(b"Server listening...")
                    stall(server)
                    mark = len(server.screen)
                    os.kill(server.pid, number)
                    self.assertEqual(server.exit_code(5), 0)
                    self.assertEqual(server.echo(), before, "the keyboard is given back at once")
                    screen = server.drain()[mark:]
                    self.assertTrue(screen.endswith(RESTORE), f"the screen is not given back: {screen[-60:]!r}")
                    self.doCleanups()

    def press_ctrl_s(self, server):
        os.write(server.master, b"\x13")  # the terminal takes no more output
        client = Client()
        self.addCleanup(client.close)
        client.send(b"a text to paint")  # the painter is now stuck in its write
        time.sleep(0.5)

    def paint_without_reading(self, server):
        client = Client()
        self.addCleanup(client.close)
        for i in range(60):  # a frame for each, far more than the terminal's queue holds
            client.send(b"a text to paint %02d" % i)
            time.sleep(0.02)
        time.sleep(0.3)

    def test_the_screen_is_given_back_with_no_descriptor_left_or_no_name_for_the_terminal(self):
        hide_names = ("unshare", "-m", "--propagation", "private", "sh", "-c",
                      'mount -t tmpfs tmpfs /dev/pts && exec "$0"')  # ttyname finds nothing
        for case in ("no descriptor left", "no name"):
            with self.subTest(case=case):
                # A leak check at exit needs descriptors of its own: AddressSanitizer's is left out.
                env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
                server = PtyServer(self, env, wrapper=hide_names if case == "no name" else ())
                set_size(server.master, 30, 100)
                server.read_until(b"Server listening...")
                if case == "no descriptor left":
                    hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)[1]
                    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (3, hard))  # every number in use
                os.kill(server.pid, signal.SIGTERM)
                self.assertEqual(server.exit_code(5), 0)
                self.assertTrue(server.drain().endswith(RESTORE), "the screen is not given back")
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
