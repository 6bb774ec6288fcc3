"""The window's life: how it looks, what closes it, and what does not."""
import os
import signal
import socket
import subprocess
import unittest

from harness import (HOST, LISTENING, PORT, WELCOME, Client, ServerCase, make_server, needs_native, needs_window,
                     try_connect, wait_until)

WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX = 0x00040000, 0x00020000, 0x00010000
WS_CAPTION, WS_SYSMENU = 0x00C00000, 0x00080000


class Window(ServerCase):
    start_args = ("--port", "1234", "/?")  # the command line is ignored

    @needs_window
    def test_one_fixed_dialog_centred_in_the_work_area(self):
        window = self.server.window()
        # 207 x 156 dialog units of 8-point MS Sans Serif at 96 DPI, as on Windows
        self.assertEqual((window["clientwidth"], window["clientheight"]), (311, 254))
        self.assertEqual(window["style"] & (WS_CAPTION | WS_SYSMENU), WS_CAPTION | WS_SYSMENU)
        self.assertEqual(window["style"] & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0)
        self.assertLessEqual(abs(2 * window["left"] + window["width"] - window["workwidth"]), 1)
        self.assertLessEqual(abs(2 * window["top"] + window["height"] - window["workheight"]), 1)

    @needs_window
    def test_esc_and_enter_leave_the_dialog_open(self):
        for key in ("esc", "enter"):
            self.server.press(key)
        self.assertFalse(self.server.exits_within(1.5))
        self.assertEqual(self.server.pane(), WELCOME + LISTENING)

    def test_closing_ends_the_process_with_0_and_every_connection(self):
        a, b = self.connect(2)
        self.server.close()
        self.assertEqual(self.server.wait_exit(20), 0)
        for client in (a, b):
            client.read_to_end()
        with self.assertRaises(OSError):
            socket.create_connection((HOST, PORT), timeout=5).close()


class PortTaken(unittest.TestCase):
    def test_bind_fails_silently_and_the_dialog_still_closes_with_0(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the last test's TIME_WAIT
        holder.bind(("0.0.0.0", PORT))
        holder.listen()
        self.addCleanup(holder.close)
        server = make_server()
        server.start()
        self.addCleanup(server.stop)
        wait_until(lambda: server.pane() is not None, 30, "the window")
        self.assertFalse(server.exits_within(1.5))  # start-up has had its chance to write
        self.assertEqual(server.pane(), WELCOME)
        server.close()
        self.assertEqual(server.wait_exit(20), 0)


def close_input_and_output():
    os.close(0)
    os.close(1)


@needs_native
class StandardDescriptorsClosed(unittest.TestCase):
    def test_started_with_input_and_output_closed_it_serves_until_closed(self):
        # As some supervisors start a program: quillmoot <&- >&-
        process = subprocess.Popen([os.environ["QM_EXE"]], preexec_fn=close_input_and_output)
        self.addCleanup(process.wait, 10)
        self.addCleanup(process.kill)
        a = wait_until(try_connect, 10, "the port")
        self.addCleanup(a.close)
        b = Client()
        self.addCleanup(b.close)
        b.send(b"sync")
        self.assertEqual(a.unit(), b"sync")
        self.assertIsNone(process.poll(), "still running")
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(5), 0)


if __name__ == "__main__":
    unittest.main()
