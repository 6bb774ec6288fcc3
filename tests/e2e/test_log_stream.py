"""The native build's log off a terminal: a reader that is slow, stopped, non-blocking or gone
never holds up the relay; what cannot wait is dropped whole and counted in one line."""
import fcntl
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import LISTENING, WELCOME, Client, cpu_seconds, needs_native, try_connect, wait_until

HEADING = b"Received new message:\n"
NOTICE = re.compile(rb"\[quillmoot: (\d+) bytes of log dropped\]\n")


def read_all(fd, into, stop):
    """Reads fd into the bytearray into until its end or until stop is set."""
    while not stop.is_set():
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return
        into += chunk


@needs_native
class LogReader(unittest.TestCase):
    """A native server whose standard output is given by each test; its two clients, a and b, are in its table."""

    def start(self, stdout, command=None):
        """command: what runs the program, when not the program alone."""
        self.process = subprocess.Popen(command or [os.environ["QM_EXE"]], stdin=subprocess.DEVNULL, stdout=stdout)
        self.addCleanup(self.stop)
        self.a = wait_until(try_connect, 10, "the port")
        self.b = Client()
        self.b.send(b"sync")  # read only once b is in the table, where a already is
        self.assertEqual(self.a.unit(), b"sync")
        self.expected = WELCOME + LISTENING + b"New client.\n" * 2 + HEADING + b"sync"
        self.boundaries = {len(self.expected)}  # where one append ends and the next begins

    def stop(self):
        for client in (getattr(self, "a", None), getattr(self, "b", None)):
            if client:
                client.close()
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)

    def relay(self, texts):
        """a sends each text and b must receive it before the next goes; what the log gets is added to expected."""
        for text in texts:
            self.a.send(text)
            self.assertEqual(self.b.unit(), text)
            self.expected += HEADING
            self.boundaries.add(len(self.expected))
            self.expected += text
            self.boundaries.add(len(self.expected))

    def unread_pipe(self):
        """A pipe whose reading end is kept open but never read (until a test says so)."""
        reading, writing = os.pipe()
        self.addCleanup(os.close, reading)
        self.start(writing)
        os.close(writing)
        return reading

    def close_with(self, number):
        """Sends a closing signal; the exit code, failing unless the process ends within 5 s."""
        self.process.send_signal(number)
        return self.process.wait(5)

    def test_a_log_nobody_reads_never_stops_the_relay(self):
        self.unread_pipe()
        self.relay([b"text %05d " % i + b"." * 90 for i in range(3000)])  # some 366 KB of log

    def test_a_closing_signal_ends_the_process_with_0_while_the_log_waits(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                self.unread_pipe()
                self.relay([b"filling %04d " % i + b"." * 90 for i in range(1000)])  # twice the pipe
                self.assertEqual(self.close_with(number), 0)
                self.doCleanups()

    def test_appends_that_do_not_fit_are_dropped_whole_and_counted_in_one_line(self):
        reading = self.unread_pipe()
        self.relay([b"%04d" % i + b"y" * 8996 for i in range(600)])  # 5.4 MB: more than buffer and pipe hold
        log, stop = bytearray(), threading.Event()
        reader = threading.Thread(target=read_all, args=(reading, log, stop), daemon=True)
        reader.start()
        self.addCleanup(reader.join, 10)
        self.addCleanup(stop.set)
        # Appends go on being dropped until the reader has made room; the notice says it has.
        wait_until(lambda: NOTICE.search(log), 20, "the log to flow again")
        self.relay([b"after the gap"])
        wait_until(lambda: log.endswith(b"after the gap"), 10, "the last text in the log")
        self.assertEqual(self.close_with(signal.SIGINT), 0)
        reader.join(10)

        self.assert_one_gap(bytes(log))

    def assert_one_gap(self, log):
        """The log is what the pane was given, but for whole appends dropped in one gap, which one notice counts."""
        notices = list(NOTICE.finditer(log))
        self.assertEqual(len(notices), 1, "one notice for one gap")
        before, after = log[:notices[0].start()], log[notices[0].end():]
        dropped = int(notices[0].group(1))
        self.assertGreater(dropped, 0)
        line_end_put = len(before) + dropped + len(after) == len(self.expected) + 1
        if line_end_put:
            self.assertTrue(before.endswith(b"\n"))
            before = before[:-1]
        self.assertEqual(line_end_put, not before.endswith(b"\n"), "the notice is a line of its own")
        self.assertTrue(self.expected.startswith(before))
        self.assertTrue(self.expected.endswith(after))
        self.assertEqual(len(before) + dropped + len(after), len(self.expected), "nothing else is added or lost")
        self.assertIn(len(before), self.boundaries, "whole appends are dropped")
        self.assertIn(len(self.expected) - len(after), self.boundaries, "whole appends are dropped")

    def test_a_disk_full_for_a_while_drops_whole_appends_and_the_log_goes_on_once_there_is_room(self):
        # The log goes to a file on an 8 MiB file system of the process's own, 7.5 MiB of it taken.
        mount_point = tempfile.mkdtemp(prefix="qm-full-disk-")
        self.addCleanup(os.rmdir, mount_point)
        self.start(subprocess.DEVNULL, ["unshare", "-m", "--propagation", "private", "sh", "-c",
                                        'mount -t tmpfs -o size=8m tmpfs "$1" && head -c 7864320 /dev/zero >"$1/filler"'
                                        ' && exec "$0" >"$1/log"', os.environ["QM_EXE"], mount_point])
        seen = f"/proc/{self.process.pid}/root{mount_point}"  # the file system as the process sees it
        self.relay([b"%04d" % i + b"y" * 8996 for i in range(600)])  # 5.4 MB: more than disk and buffer hold
        time.sleep(1.5)  # the log's writer has met the full disk, and tried again
        os.unlink(f"{seen}/filler")
        read = lambda: open(f"{seen}/log", "rb").read()
        wait_until(lambda: NOTICE.search(read()), 20, "the log to flow again")
        self.relay([b"after the gap"])
        wait_until(lambda: read().endswith(b"after the gap"), 10, "the last text in the log")
        self.assert_one_gap(read())

    def test_a_non_blocking_output_loses_nothing(self):
        reading, writing = os.pipe()
        self.addCleanup(os.close, reading)
        fcntl.fcntl(writing, fcntl.F_SETFL, fcntl.fcntl(writing, fcntl.F_GETFL) | os.O_NONBLOCK)
        self.start(writing)
        os.close(writing)
        self.relay([b"text %05d " % i + b"." * 90 for i in range(1500)])  # three times the pipe
        log, stop = bytearray(), threading.Event()
        reader = threading.Thread(target=read_all, args=(reading, log, stop), daemon=True)
        reader.start()
        self.addCleanup(reader.join, 10)
        self.addCleanup(stop.set)
        wait_until(lambda: len(log) >= len(self.expected), 10, "the whole log")
        self.assertEqual(self.close_with(signal.SIGINT), 0)
        reader.join(10)
        self.assertEqual(bytes(log), self.expected)

    def test_an_output_that_fails_for_good_or_stays_full_costs_the_relay_nothing(self):
        outputs = {"a disk that stays full": lambda: os.open("/dev/full", os.O_WRONLY), "a closed pipe": self.closed_pipe}
        for name, output in outputs.items():
            with self.subTest(output=name):
                writing = output()
                self.start(writing)
                os.close(writing)
                self.relay([b"text %04d" % i for i in range(200)])
                time.sleep(0.2)  # the log's writer has met the failure by now
                busy = cpu_seconds(self.process.pid)
                time.sleep(1)
                self.assertLess(cpu_seconds(self.process.pid) - busy, 0.1, "nobody keeps trying")
                self.relay([b"still relayed"])
                self.assertEqual(self.close_with(signal.SIGTERM), 0, "a broken pipe does not kill it")
                self.doCleanups()

    def closed_pipe(self):
        reading, writing = os.pipe()
        os.close(reading)
        return writing


if __name__ == "__main__":
    unittest.main()
