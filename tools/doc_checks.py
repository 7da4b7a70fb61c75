#!/usr/bin/env python3
"""Checks of the built documentation site, and of the Markdown it is made
from, for faults that Sphinx builds without a warning (make docs-check).

    tools/doc_checks.py build/docs/html    print every fault found; exit 1 if any

In the Markdown (README.md, docs/, and the files the pages include):
- every table row has as many cells as the table's header: an unescaped |
  in a cell, in a code span too, starts a new cell, and the surplus cells
  are dropped from the page without a word.

In every page of the built site:
- every table row has as many cells as the header row;
- no text a reader should type is typographically quoted: ‘[:alpha:]’ is
  what the smart quotes make of a command left out of a code span;
- no absolute path of the machine that built it (its checkout, /home/...,
  /tmp/..., /work/...);
- every image is at least as wide, in pixels, as the page's text column;
- the page has a title, without a date in it (the sidebar lists the titles).
"""

import re
import struct
import sys
from html.parser import HTMLParser
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Furo's text column: 46em of 16 px. A narrower image is blown up and blurred.
CONTENT_WIDTH = 736

# Quoted text with no space in it and a character that prose does not quote:
# an option, a path, a shell pattern.
QUOTED_CODE = re.compile(r"[‘“](?=[^’”\s]*[-\[\]{}()<>:;=|\\/$*_.])[^’”\s]+[’”]")
QUOTED_SPAN = re.compile(r"[‘“]$")
BUILD_PATHS = re.compile(r"(?<![\w.])/(?:home|tmp|work|root|Users)/\w")
DATE = re.compile(r"\b\d{4}-\d{2}-\d{2}\b")


def markdown_cells(line):
    """The cells of a Markdown table row, as GitHub and MyST split it: at each
    | not escaped with a backslash, code spans or not."""
    cells = re.split(r"(?<!\\)\|", line.strip())
    if cells and cells[0] == "":
        cells = cells[1:]
    if cells and cells[-1] == "":
        cells = cells[:-1]
    return cells


def markdown_table_faults(text, name):
    """Rows whose cell count differs from their table's header, outside code blocks."""
    faults, header, fence = [], None, None
    lines = text.splitlines()
    for number, line in enumerate(lines, 1):
        fenced = re.match(r"\s*(```+|~~~+)", line)
        if fence:
            fence = None if fenced and line.strip().startswith(fence) else fence
            continue
        if fenced:
            fence = fenced.group(1)
            continue
        if not line.lstrip().startswith("|"):
            header = None
            continue
        if header is None:
            following = lines[number] if number < len(lines) else ""
            if re.fullmatch(r"\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*", following):
                header = len(markdown_cells(line))
            continue
        count = len(markdown_cells(line))
        if count != header and not re.fullmatch(r"[\s|:-]+", line):
            faults.append(f"{name}:{number}: a table row of {count} cells under a header of {header}: "
                          f"{line.strip()[:100]}")
    return faults


class Page(HTMLParser):
    """What the checks need of one built page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.title, self.tables, self.images, self.texts = None, [], [], []
        self._in_title = self._in_head = False
        self._code = 0
        self._skip = 0
        self._row = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "head":
            self._in_head = True
        elif tag == "title" and self._in_head:
            self._in_title, self.title = True, ""
        elif tag in ("script", "style"):
            self._skip += 1
        elif tag in ("code", "pre", "kbd", "samp"):
            self._code += 1
        elif tag == "table":
            self.tables.append([])
        elif tag == "tr" and self.tables:
            self._row = []
            self.tables[-1].append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._row.append((tag, int(attrs.get("colspan") or 1)))
        elif tag == "img":
            self.images.append(attrs)
        for key in ("href", "src"):
            if attrs.get(key):
                self.texts.append((attrs[key], False))

    def handle_endtag(self, tag):
        if tag == "head":
            self._in_head = False
        elif tag == "title":
            self._in_title = False
        elif tag in ("script", "style"):
            self._skip -= 1
        elif tag in ("code", "pre", "kbd", "samp"):
            self._code -= 1
        elif tag == "tr":
            self._row = None

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        elif not self._skip:
            self.texts.append((data, self._code > 0))


def png_width(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">I", head[16:20])[0]


def page_faults(html, name, folder=None, build_paths=()):
    """Every fault of one built page; folder is where its images are found."""
    page = Page()
    page.feed(html)
    faults = []
    title = (page.title or "").split(" - ")[0].strip()
    if not title:
        faults.append(f"{name}: the page has no title")
    elif DATE.search(title):
        faults.append(f"{name}: a date in the page's title: {title}")
    for table in page.tables:
        widths = [sum(span for _, span in row) for row in table]
        for width in widths[1:]:
            if widths and width != widths[0]:
                faults.append(f"{name}: a table row of {width} cells under a header of {widths[0]}")
    previous = ""
    for text, in_code in page.texts:
        if in_code:
            if QUOTED_SPAN.search(previous):
                faults.append(f"{name}: a code span in typographic quotes: {previous[-20:]}{text[:40]}")
        else:
            faults += [f"{name}: code in typographic quotes: {m}" for m in QUOTED_CODE.findall(text)]
        for path in build_paths:
            if path in text:
                faults.append(f"{name}: the build machine's path {path} in the page")
        faults += [f"{name}: an absolute path of the build machine: {text[max(0, m.start() - 20):m.end() + 30]}"
                   for m in BUILD_PATHS.finditer(text)]
        previous = text
    for image in page.images:
        src = image.get("src", "")
        if folder is None or re.match(r"[a-z]+:", src):
            continue
        width = png_width(folder / src) if (folder / src).is_file() else None
        if width is not None and width < CONTENT_WIDTH:
            faults.append(f"{name}: image {src} is {width} px wide, the text column {CONTENT_WIDTH} px")
    return faults


def markdown_sources():
    """The Markdown of the README and the site, the files the pages include too."""
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
    included = [(page.parent / m).resolve() for page in pages
                for m in re.findall(r"^```\{include\} (\S+)", page.read_text(encoding="utf-8"), re.M)]
    return pages + included


def site_faults(html_dir):
    html_dir = Path(html_dir)
    # The checkout and the shared data beside it; not their parent, which may be a folder a
    # page names on purpose (a clone in /tmp).
    build_paths = {str(ROOT), str(ROOT.parent / "shared")}
    faults = []
    for path in sorted(html_dir.rglob("*.html")):
        if path.relative_to(html_dir).parts[0].startswith("_"):
            continue  # Sphinx's own copies of the sources and modules
        faults += page_faults(path.read_text(encoding="utf-8"), str(path.relative_to(html_dir)),
                              path.parent, build_paths)
    for path in markdown_sources():
        faults += markdown_table_faults(path.read_text(encoding="utf-8"), str(path.relative_to(ROOT)))
    return faults


def main(argv):
    faults = site_faults(argv[0] if argv else ROOT / "build" / "docs" / "html")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
