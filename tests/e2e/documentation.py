"""The README and the pages of docs/ it links to, read as the tests of their commands and files
read them: a block or a command is found on whichever page holds it."""
import glob
import os

TOP = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def pages(top=TOP):
    """README.md and each docs/*.md, as (path from the top, text), the README first."""
    paths = ["README.md"] + sorted(os.path.relpath(path, top) for path in glob.glob(os.path.join(top, "docs", "*.md")))
    found = []
    for path in paths:
        with open(os.path.join(top, path)) as page:
            found.append((path, page.read()))
    return found


def text(top=TOP):
    """Every page's text, one after another."""
    return "\n".join(page for _, page in pages(top))
