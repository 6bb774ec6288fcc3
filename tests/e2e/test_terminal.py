"""The native build in a terminal: the dialog drawn in cells, keys that do nothing, a resize,
a terminal nobody has sized, one that stops reading, and the closing signals, which close the
window and give the terminal back as it was, whatever state the terminal or the process is in.
What the program writes is shown on a terminal emulator (pyte) and the tests look at the screen it shows."""
import fcntl
import os
import pty
import resource
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

import pyte

from harness import Client, needs_native

ENTER, RESTORE = b"\x1b[?1049h", b"\x1b[?25h\x1b[?1049l"  # the alternate screen entered; the cursor shown, left
LEAVE_ALTERNATE_SCREEN = b"\x1b[?1049l"  # pyte keeps no alternate screen: this one is read from the bytes
DIALOG_COLUMNS, DIALOG_ROWS = 54, 23  # the main dialog in cells
DRAWING = {"TERM": "xterm", "LC_ALL": "C.UTF-8"}  # a terminal that draws, in UTF-8, whatever the test's own


def set_size(fd, rows, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


def shown(output, columns, rows):
    """The screen a terminal of columns x rows shows once it has been given output."""
    screen = pyte.Screen(columns, rows)
    pyte.ByteStream(screen).feed(output)
    return screen


def dialog_at(screen, left, top):
    """The dialog's rows as the screen shows them with its top left corner at left, top."""
    return [row[left:left + DIALOG_COLUMNS] for row in screen.display[top:top + DIALOG_ROWS]]


def centred_dialog(screen):
    return dialog_at(screen, (screen.columns - DIALOG_COLUMNS) // 2, (screen.lines - DIALOG_ROWS) // 2)


class PtyServer:
    """The native quillmoot on a pseudo-terminal of its own, whose screen output is collected."""

    def __init__(self, case, env=None, wrapper=(), terminal=DRAWING):
        """env: the environment, os.environ's by default; terminal: the terminal's variables over it
        (one given None is left out); wrapper: a command that runs the program, which it is given as
        its last argument."""
        environment = {**(env or os.environ), **terminal}
        environment = {name: value for name, value in environment.items() if value is not None}
        self.pid, self.master = pty.fork()
        if self.pid == 0:
            command = [*wrapper, os.environ["QM_EXE"]]
            os.execvpe(command[0], command, environment)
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
    def assert_whole_dialog(self, rows):
        self.assertEqual(rows[0], "┌" + "─" * (DIALOG_COLUMNS - 2) + "┐")
        self.assertEqual(rows[-1], "└" + "─" * (DIALOG_COLUMNS - 2) + "┘")
        self.assertTrue(rows[1].startswith("│ Quillmoot"), rows[1])  # the caption bar
        self.assertTrue(rows[1].endswith("[X]│"), rows[1])  # its close button
        pane = [row[1:-1].strip("│ ") for row in rows[2:-1]]  # inside the pane's border
        self.assertIn("Welcome to Quillmoot.", pane)
        self.assertEqual(pane[pane.index("Welcome to Quillmoot.") + 1], "Server listening...")

    def assert_drawn(self, server, since, columns, rows, where=centred_dialog, timeout=10):
        """Reads until what came since then shows the whole dialog at where on columns x rows."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.assert_whole_dialog(where(shown(server.screen[since:], columns, rows)))
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
            server.drain(0.1)

    def test_drawn_in_cells_and_closed_by_ctrl_c(self):
        server = PtyServer(self)
        set_size(server.master, 30, 100)
        before = server.echo()
        self.assert_drawn(server, 0, 100, 30)

        os.write(server.master, b"\x1b\r")  # Esc and Enter: the dialog handles no commands
        self.assertIsNone(server.exit_code(1))

        mark = len(server.screen)
        set_size(server.master, 40, 120)  # the kernel tells the program with SIGWINCH
        # What comes after the resize alone makes the whole picture, centred on the new size.
        self.assert_drawn(server, mark, 120, 40)

        os.write(server.master, b"\x03")
        self.assertEqual(server.exit_code(10), 0)
        server.read_until(LEAVE_ALTERNATE_SCREEN)
        screen = shown(server.screen, 120, 40)
        self.assertFalse(screen.cursor.hidden, "the cursor is shown again")
        self.assertEqual(screen.cursor.attrs, screen.default_char, "the colours are put back")
        self.assertTrue(server.screen.endswith(LEAVE_ALTERNATE_SCREEN))
        self.assertEqual(server.echo(), before)

    def test_a_terminal_nobody_has_sized_is_drawn_at_80_by_24(self):
        server = PtyServer(self)  # a new pseudo-terminal reports 0 columns and 0 rows
        # Centred on 80 x 24: the top row starts at the screen's first row, 14th column.
        self.assert_drawn(server, 0, 80, 24, lambda screen: dialog_at(screen, 13, 0))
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
        receiver, sender = Client(), Client()  # accepted in this order: the receiver gets every text
        self.addCleanup(sender.close)
        self.addCleanup(receiver.close)
        shown = len(server.drain(0.3))  # what was written before the terminal stopped
        sender.send(b"a text to paint\0")  # the painter now waits for the terminal to take its frame
        time.sleep(0.3)
        sender.send(b"relayed all the same\0")
        self.assertEqual(receiver.units(2), [b"a text to paint", b"relayed all the same"])
        self.assertEqual(server.drain(0.3)[shown:], b"", "a stopped terminal was written to")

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
                server = PtyServer(self, dict(os.environ, ASAN_OPTIONS="detect_leaks=0"),
                                   wrapper=hide_names if case == "no name" else ())
                set_size(server.master, 30, 100)
                server.read_until(b"Server listening...")
                if case == "no descriptor left":
                    hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)[1]
                    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (3, hard))  # every number in use
                os.kill(server.pid, signal.SIGTERM)
                self.assertEqual(server.exit_code(5), 0)
                self.assertTrue(server.drain().endswith(RESTORE), "the screen is not given back")
                self.doCleanups()

    def test_a_terminal_that_cannot_draw_gets_the_log_stream(self):
        for term in (None, "", "dumb"):
            with self.subTest(TERM=term):
                server = PtyServer(self, terminal={**DRAWING, "TERM": term})
                set_size(server.master, 30, 100)
                screen = server.read_until(b"Server listening...")
                self.assertTrue(screen.startswith(b"Welcome to Quillmoot.\r\nServer listening..."), screen[:60])
                self.assertNotIn(b"\x1b", screen, "drawn on a terminal that cannot draw")
                os.kill(server.pid, signal.SIGTERM)
                self.assertEqual(server.exit_code(5), 0)
                self.doCleanups()

    def test_a_locale_that_is_not_utf8_gets_ascii_lines_and_its_own_characters(self):
        locales = tempfile.mkdtemp(prefix="qm-locales-")
        subprocess.run(["localedef", "-i", "en_US", "-f", "ISO-8859-1", os.path.join(locales, "en_US.ISO-8859-1")],
                       check=True, timeout=60)
        # glibc's newlocale keeps LOCPATH's list for good, which LeakSanitizer would call a leak of ours
        made = {"LOCPATH": locales, "ASAN_OPTIONS": "detect_leaks=0"}
        for locale, cafe, env in (("C", "Caf?", {}), ("en_US.ISO-8859-1", "Café", made)):
            with self.subTest(locale=locale):
                server = PtyServer(self, terminal={**DRAWING, "LC_ALL": locale, **env})
                set_size(server.master, 30, 100)
                server.read_until(b"Server listening...")
                client = Client()
                self.addCleanup(client.close)
                client.send("Caf\u00e9 ok".encode("cp1252"))  # the pane shows bytes as Windows-1252
                screen = server.read_until(b" ok")
                rows = centred_dialog(shown(screen.decode("latin-1").encode(), 100, 30))
                self.assertEqual((rows[0], rows[-1]), ("+" + "-" * (DIALOG_COLUMNS - 2) + "+",) * 2)
                self.assertTrue(rows[1].startswith("| Quillmoot") and rows[1].endswith("[X]|"), rows[1])
                self.assertIn(f"{cafe} ok", "".join(rows))
                os.kill(server.pid, signal.SIGTERM)
                self.assertEqual(server.exit_code(5), 0)
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
