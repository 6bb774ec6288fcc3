"""The commands of README.md and of the pages of docs/: each one is listed in readme-commands.tsv
with the file that runs it as written (or why nothing does), and the native ones are run here, as
written.

Commands are what the README shows as such: the first code span in a table's Command column,
each line of a ```sh block, and each line after a prompt ("alice$ ") in a plain ``` block.
"""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import termios
import threading
import time
import unittest

from package_checks import SOURCE, harness, pages, scratch_copy

RUN = "scripts/run.sh"
RUN_LOGGED = "scripts/run.sh | tee log"
NCAT = r"ncat 127.0.0.1 7777 | stdbuf -o0 tr '\0' '|'"
FUZZ_LONGER = "cmake --preset fuzz -DQM_FUZZ_SECONDS=3600 && cmake --workflow --preset fuzz"
PROMOTE = "scripts/promote-bench.sh bench/runs/RUN"
BUILD_TIME = 600  # a scratch copy's first build, on a small machine


def table_commands(lines):
    """The first code span of the Command column, in every table that has one."""
    column = None
    for line in lines:
        cells = [cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
        if not cells:
            column = None
        elif column is None:
            column = cells.index("Command") if "Command" in cells else -1
        elif column >= 0 and not set(cells[column]) <= set("-:"):
            span = re.search(r"`([^`]+)`", cells[column])
            if span:
                yield span.group(1).replace("\\|", "|")


def fenced_blocks(text):
    """Each fenced block as (info string, its lines)."""
    blocks, current = [], None
    for line in text.splitlines():
        fence = re.match(r" *```(\w*)$", line)
        if fence and current is None:
            current = (fence.group(1), [])
        elif fence:
            blocks.append(current)
            current = None
        elif current is not None:
            current[1].append(line.strip())
    return blocks


def block_commands(text):
    """Each line of a sh block; each prompted line of a plain block."""
    for info, lines in fenced_blocks(text):
        for line in lines:
            if info == "sh" and line and not line.startswith("#"):
                yield line
            elif info == "" and re.match(r"\w+\$ ", line):
                yield line.split("$ ", 1)[1]


def page_commands():
    """Each page's commands, by the page's path."""
    return {path: list(table_commands(text.splitlines())) + list(block_commands(text))
            for path, text in pages()}


def transcript():
    """The ncat example: for each terminal, its command and its lines as (text, typed)."""
    blocks = [block for _, text in pages() for block in fenced_blocks(text)]
    block = next(lines for info, lines in blocks if info == "" and "$ ncat" in "\n".join(lines))
    terminals = []
    for line in block:
        if re.match(r"\w+\$ ", line):
            terminals.append((line.split("$ ", 1)[1], []))
        elif line.strip():
            text, _, note = re.match(r"(.*?)(\s+<- (.*))?$", line).groups()
            terminals[-1][1].append((text, bool(note) and note.startswith("typed by")))
    return terminals


class Commands(unittest.TestCase):
    def test_every_command_is_run_as_written_or_its_reason_given(self):
        listed = {}
        with open(os.path.join(SOURCE, "tests", "package", "readme-commands.tsv")) as table:
            for line in table:
                if line.strip() and not line.startswith("#"):
                    command, runner = line.rstrip("\n").split("\t")
                    listed[command] = runner
        commands = [command for found in page_commands().values() for command in found]
        self.assertGreater(len(commands), 10)
        self.assertEqual(sorted(set(commands)), sorted(listed), "the pages and readme-commands.tsv differ")
        for command, runner in listed.items():
            if runner.startswith("not run: "):
                print(f"{command}: {runner}")
                continue
            with open(os.path.join(SOURCE, runner)) as source:
                self.assertIn(command, source.read(), f"{runner} does not hold the command")

    def test_the_readme_links_every_page_and_every_link_to_a_page_leads_to_one(self):
        found = dict(pages())
        self.assertGreater(len(found), 5, "the pages of docs/")
        for path in found:
            if path != "README.md":
                self.assertIn(f"]({path})", found["README.md"], f"README.md does not link {path}")
        for path, text in found.items():
            for link in re.findall(r"\]\(([^)#:]+\.md)(?:#[^)]*)?\)", text):
                target = os.path.normpath(os.path.join(os.path.dirname(path), link))
                self.assertIn(target, found, f"{path} links {link}, which is no page")

    def test_the_reader_finds_each_kind_of_command(self):
        text = ("| What | Command |\n|---|---|\n| a | `x \\| y` (or `z`) |\n\nprose `not this`\n\n"
                "```sh\n# comment\nrun this\n```\n\n```\nme$ and this\noutput\n```\n")
        self.assertEqual(list(table_commands(text.splitlines())) + list(block_commands(text)),
                         ["x | y", "run this", "and this"])


class Output:
    """What a process writes to a pipe, gathered by a thread of its own."""

    def __init__(self, stream):
        self.data = b""
        self.thread = threading.Thread(target=self.gather, args=(stream,), daemon=True)
        self.thread.start()

    def gather(self, stream):
        for chunk in iter(lambda: stream.read1(4096), b""):
            self.data += chunk


class NcatTranscript(harness.ServerCase):
    """Runs the README's ncat session as written and compares both terminals with the README."""

    def start_terminal(self, command):
        process = subprocess.Popen(["bash", "-c", command], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   start_new_session=True)
        self.addCleanup(self.stop_terminal, process)
        return process, Output(process.stdout)

    def stop_terminal(self, process):
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(10)
        process.stdin.close()
        process.stdout.close()

    def test_the_transcript_is_what_running_it_shows(self):
        terminals = transcript()
        self.assertEqual([command for command, _ in terminals], [NCAT, NCAT])
        running = [self.start_terminal(NCAT) for _ in terminals]
        self.wait_pane(lambda pane: pane.count(b"New client.\n") == len(terminals), "both ncats to connect")
        screens = [""] * len(terminals)
        shown = [0] * len(terminals)

        def show_received():
            for i, (_, output) in enumerate(running):
                screens[i] += output.data[shown[i]:].decode()
                shown[i] = len(output.data)

        for i, (_, lines) in enumerate(terminals):
            for text, is_typed in lines:
                if not is_typed:
                    continue
                show_received()
                # the line shows what came before on it (a |), then what is typed, echoed
                before = screens[i].rpartition("\n")[2]
                self.assertTrue(text.startswith(before), f"{text!r} after {before!r}")
                typed = text[len(before):] + "\n"
                screens[i] += typed
                running[i][0].stdin.write(typed.encode())
                running[i][0].stdin.flush()
                for j, (_, output) in enumerate(running):
                    if j != i:
                        harness.wait_until(lambda: output.data.endswith(typed.encode() + b"|"), 10,
                                           f"{typed!r} and its | at once")
        show_received()
        for screen, (_, lines) in zip(screens, terminals):
            self.assertEqual(screen.rstrip("\n").split("\n"), [text for text, _ in lines])


class RunScript(unittest.TestCase):
    """scripts/run.sh as written, in a scratch copy of the tree, where it builds and writes."""

    @classmethod
    def setUpClass(cls):
        cls.tree = scratch_copy()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tree)

    def test_run_logged_keeps_only_the_log(self):
        with open(os.path.join(self.tree, "out"), "wb") as out, open(os.path.join(self.tree, "err"), "wb") as err:
            process = subprocess.Popen(["bash", "-c", RUN_LOGGED], cwd=self.tree, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=err, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and (os.killpg(process.pid, signal.SIGKILL), process.wait(10)))
        log = os.path.join(self.tree, "log")

        def read_log():
            with open(log, "rb") as text:
                return text.read()

        harness.wait_until(lambda: os.path.exists(log) and read_log().endswith(harness.LISTENING), BUILD_TIME,
                           "the build and the server")
        client = harness.Client()
        self.addCleanup(client.close)
        harness.wait_until(lambda: read_log().endswith(b"New client.\n"), 10, "the client to be accepted")
        client.send(b"hello")
        harness.wait_until(lambda: read_log().endswith(b"hello"), 10, "the text in the log")
        os.killpg(process.pid, signal.SIGINT)  # what Ctrl+C does to the terminal's pipeline
        process.wait(30)
        expected = harness.WELCOME + harness.LISTENING + b"New client.\nReceived new message:\nhello"
        self.assertEqual(read_log(), expected)
        with open(os.path.join(self.tree, "out"), "rb") as out, open(os.path.join(self.tree, "err"), "rb") as err:
            self.assertEqual(out.read(), expected)
            self.assertIn(b"Built target quillmoot", err.read())

    def test_run_on_a_terminal_draws_the_window_and_ctrl_c_ends_it_with_0(self):
        pid, terminal = pty.fork()
        if pid == 0:
            os.chdir(self.tree)
            # a terminal that draws, in UTF-8, whatever the test's own is
            os.execve("/bin/bash", ["bash", "-c", RUN], dict(os.environ, TERM="xterm", LC_ALL="C.UTF-8"))
        self.addCleanup(os.close, terminal)
        ended = []
        self.addCleanup(lambda: ended or (os.kill(pid, signal.SIGKILL), os.waitpid(pid, 0)))
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        screen = b""
        deadline = time.monotonic() + BUILD_TIME
        while b"Server listening..." not in screen:
            left = deadline - time.monotonic()
            self.assertGreater(left, 0, "the window never showed the server listening")
            if select.select([terminal], [], [], left)[0]:
                screen += os.read(terminal, 65536)
        self.assertIn("┌".encode(), screen)  # the dialog's pane, drawn in cells
        os.write(terminal, b"\x03")
        deadline = time.monotonic() + 10
        while not ended:
            self.assertLess(time.monotonic(), deadline, "Ctrl+C did not end it")
            if select.select([terminal], [], [], 0.05)[0]:
                try:
                    os.read(terminal, 65536)
                except OSError:  # it has ended and closed the terminal
                    pass
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                ended.append(os.waitstatus_to_exitcode(status))
        self.assertEqual(ended, [0])

class FuzzForLonger(unittest.TestCase):
    """The README's long fuzz run, as written in a scratch copy: it is stopped once the fuzzer runs
    with the hour it was given."""

    def test_the_fuzzer_runs_with_the_time_given(self):
        tree = scratch_copy()
        self.addCleanup(shutil.rmtree, tree)
        with open(os.path.join(tree, "out"), "wb") as out:
            process = subprocess.Popen(["bash", "-c", FUZZ_LONGER], cwd=tree, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and (os.killpg(process.pid, signal.SIGKILL), process.wait(10)))
        fuzzer = os.path.join(tree, "build", "fuzz", "tests", "relay_fuzz")

        def fuzzer_arguments():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                        arguments = cmdline.read().decode().split("\0")
                except OSError:  # gone meanwhile
                    continue
                if arguments[0] == fuzzer:
                    return arguments
            return process.poll() is not None and ["ended"]

        arguments = harness.wait_until(fuzzer_arguments, BUILD_TIME, "the fuzzer to start")
        self.assertIn("-max_total_time=3600", arguments)


class PromoteBench(unittest.TestCase):
    """A benchmark run's folder, promoted: its files replace the committed ones, its subfolders'
    too, and the rest of bench/results stays; what is no run's folder is refused."""

    def test_a_runs_figures_become_the_committed_ones(self):
        tree = scratch_copy()
        self.addCleanup(shutil.rmtree, tree)
        results = os.path.join(tree, "bench", "results")
        run = os.path.join(tree, "bench", "runs", "RUN")
        os.makedirs(os.path.join(run, "plot-data"))
        made = {"results.md": "# new figures\n", os.path.join("plot-data", "rounds.json"): "{}\n"}
        for name, text in made.items():
            with open(os.path.join(run, name), "w") as out:
                out.write(text)
        def contents(name):
            with open(os.path.join(results, name), "rb") as file:
                return file.read()

        before = {name: contents(name) for name in os.listdir(results)
                  if os.path.isfile(os.path.join(results, name)) and name not in made}
        out = subprocess.run(["bash", "-c", PROMOTE], cwd=tree, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        for name, text in made.items():
            self.assertEqual(contents(name), text.encode(), name)
        for name, data in before.items():
            self.assertEqual(contents(name), data, f"{name} changed")
        for wrong in ("bench/results", "bench/runs/none", ""):
            refused = subprocess.run(["scripts/promote-bench.sh", wrong], cwd=tree, capture_output=True, timeout=60)
            self.assertEqual(refused.returncode, 2, wrong)


if __name__ == "__main__":
    unittest.main()
