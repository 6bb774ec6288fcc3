"""The native build when the system does what it rarely does, made to through a preloaded
shim: a wall clock set back an hour, and a closing signal that comes while it starts."""
import os
import signal
import time
import unittest

from harness import LISTENING, WELCOME, Client, NativeServer, needs_native, wait_until
from test_terminal import RESTORE, PtyServer, set_size

HOUR = 3600


def faults(**settings):
    """The environment in which the shim does what settings (QM_*) say."""
    env = dict(os.environ, LD_PRELOAD=os.environ["QM_SYSTEM_FAULTS"])
    env.update({f"QM_{name.upper()}": str(value) for name, value in settings.items()})
    return env


@needs_native
class WallClockSetBack(unittest.TestCase):
    """Every moment read from the wall clock lies an hour ahead of the one the system waits by:
    as when the clock is set back an hour (NTP, a resumed machine) while the program waits."""

    def test_the_log_goes_on_being_written(self):
        server = NativeServer()
        server.start(env=faults(clock_ahead=HOUR))
        self.addCleanup(server.stop)
        a = wait_until(lambda: LISTENING in server.pane() and Client(), 10, "the server to listen")
        self.addCleanup(a.close)
        b = Client()
        self.addCleanup(b.close)
        b.send(b"sync")
        self.assertEqual(a.unit(), b"sync")
        wait_until(lambda: server.pane().endswith(b"Received new message:\nsync"), 5, "the text in the log")

    def test_the_terminal_goes_on_being_painted_and_is_given_back_within_a_second_while_stalled(self):
        server = PtyServer(self, env=faults(clock_ahead=HOUR))
        set_size(server.master, 30, 100)
        server.read_until(b"Server listening...", timeout=5)  # a frame after the first
        os.write(server.master, b"\x13")  # Ctrl+S: the painter's next frame cannot go out
        client = Client()
        self.addCleanup(client.close)
        client.send(b"a text to paint")
        time.sleep(0.5)
        started = time.monotonic()
        os.kill(server.pid, signal.SIGTERM)
        self.assertEqual(server.exit_code(5), 0)
        self.assertLess(time.monotonic() - started, 1.5, "the painter's stop waited by the wall clock")
        self.assertTrue(server.drain().endswith(RESTORE))


@needs_native
class SignalWhileStarting(unittest.TestCase):
    def test_a_closing_signal_before_the_window_shows_closes_it_with_0(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                server = NativeServer()
                server.start(env=faults(signal_at_pipe=int(number)))  # the dialog's first step
                self.addCleanup(server.stop)
                self.assertEqual(server.wait_exit(5), 0)
                self.assertTrue(server.pane().startswith(WELCOME), "the window was made, then closed")
                self.doCleanups()


if __name__ == "__main__":
    unittest.main()
