"""The log pane as its user sees it: the lines the server writes and how the pane keeps them."""
import unittest

from harness import LISTENING, WELCOME, ServerCase, needs_window

HEADING = b"Received new message:\n"


def append(pane, text):
    """What one append leaves: the pane's first 999 characters, then as much of text as fits in 9,999."""
    kept = pane[:999]
    return kept + text[:9999 - len(kept)]


class Lines(ServerCase):
    def test_start_then_the_road_of_one_message(self):
        self.assertEqual(self.server.pane(), WELCOME + LISTENING)
        a, b = self.connect(2)
        a.send(b"hello\0")
        self.assertEqual(b.unit(), b"hello")
        a.close()
        expected = (WELCOME + LISTENING + b"New client.\n" * 2 + HEADING + b"sync" + HEADING + b"hello" +
                    b"Client quit.\n")
        self.wait_pane(lambda pane: pane == expected, "the whole conversation in the pane")


@needs_window
class Keeping(ServerCase):
    def test_the_pane_keeps_its_first_999_characters_then_the_latest_text(self):
        a = self.connect()
        pane = WELCOME + LISTENING + b"New client.\n"
        self.assertEqual(self.server.pane(), pane)
        # 901 characters bring the pane to 977; the next heading makes it exactly 999.
        steps = [(b"a" * 901, "below 999: all kept"),
                 (b"after999", "exactly 999 before the text: all kept"),
                 (b"cut", "above 999: the first 999, then the latest text alone"),
                 (b"", "an empty text cuts the pane to 999"),
                 (bytes(range(0x21, 0x7f)) * 130, "a long text is cut to fill 9,999"),
                 (b"x" * 9000, "9,000 characters always fit whole")]
        for text, rule in steps:
            with self.subTest(rule=rule):
                pane = append(append(pane, HEADING), text)
                a.send(text + b"\0")
                self.wait_pane(lambda shown: shown == pane, rule)
        self.assertEqual(len(self.server.pane()), 9999)


if __name__ == "__main__":
    unittest.main()
