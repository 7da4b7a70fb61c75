"""The checks of the built site (tools/doc_checks.py) find the faults that
once reached its pages, and pass the built site of this checkout."""

import importlib.util
import os
import struct
import zlib
from pathlib import Path

import pytest

from doc_blocks import ROOT

module_spec = importlib.util.spec_from_file_location("doc_checks", ROOT / "tools" / "doc_checks.py")
doc_checks = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(doc_checks)

# The row of the Performance page's targets as Sphinx built it: the | of the
# pipeline had split the goal, and the smart quotes had taken the command.
P6_ROW = """<table><thead><tr><th>target</th><th>goal</th><th>this run</th><th>missed by (median)</th></tr></thead>
<tr class="row-even"><td><p>P6</p></td>
<td class="text-right"><p>radikon stem -l english on the English corpus text, one process: at least 2 × as fast as tr -cs ‘[:alpha:]’ ‘\\n’</p></td>
<td class="text-right"><p>tr A-Z a-z</p></td>
<td class="text-right"><p>stemwords -l english, whole runs</p></td>
</tr></table>"""


def page(body, title="Performance"):
    return f"<html><head><title>{title} - Radikon 3.1.0</title></head><body>{body}</body></html>"


def png(path, width):
    """A one-row grey PNG of the given width."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, 1, 8, 0, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(b"\0" + b"\x80" * width)) + chunk(b"IEND", b""))


@pytest.mark.parametrize("html, fault", [
    (page(P6_ROW), "code in typographic quotes: ‘[:alpha:]’"),
    (page("<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td><td>3</td></tr></table>"),
     "a table row of 3 cells under a header of 2"),
    (page("<table><tr><th>a</th><th>b</th></tr><tr><td>1</td></tr></table>"), "a table row of 1 cells"),
    (page("<p>run it as ‘<code>radikon stem</code>’</p>"), "a code span in typographic quotes"),
    (page("<p>Corpus: <code>/work/shared/data/corpus</code>.</p>"), "absolute path of the build machine"),
    (page("<p>see /home/builder/radikon/notes</p>"), "absolute path of the build machine"),
    (page(f'<a href="file://{ROOT}/docs/api.md">api</a>'), "the build machine's path"),
    (page("<p>x</p>", title=""), "the page has no title"),
    (page("<p>x</p>", title="Radikon builds side by side (2026-12-18 17:47 UTC)"), "a date in the page's title"),
])
def test_each_fault_is_found(html, fault):
    faults = doc_checks.page_faults(html, "page.html", build_paths=[str(ROOT)])
    assert any(fault in f for f in faults), faults


def test_images_narrower_than_the_text_column_are_found(tmp_path):
    png(tmp_path / "narrow.png", doc_checks.CONTENT_WIDTH - 1)
    png(tmp_path / "wide.png", doc_checks.CONTENT_WIDTH)
    html = page('<img src="narrow.png"><img src="wide.png">')
    assert doc_checks.page_faults(html, "page.html", tmp_path) == [
        f"page.html: image narrow.png is {doc_checks.CONTENT_WIDTH - 1} px wide, "
        f"the text column {doc_checks.CONTENT_WIDTH} px"]


def test_what_pages_may_say_passes():
    html = page("""<p>Don’t stem ‘cats’ twice; “ponies” too. Output to <code>/dev/null</code> or a file
    in a sticky directory such as <code>/tmp</code>; quotes in code stay: <code>text.replace("’", "'")</code>.</p>
    <pre>$ tr -cs '[:alpha:]' '\\n'</pre>
    <table><tr><th>a</th><th>b</th></tr><tr><td colspan="2">both</td></tr></table>
    <svg><title>Light mode</title></svg>""")
    assert doc_checks.page_faults(html, "page.html", build_paths=[str(ROOT)]) == []


@pytest.mark.parametrize("row, faults", [
    # Today's P6 row of bench/results/latest.md and its fix.
    ("| **P6** **met** | at least 2 × as fast as tr -cs '[:alpha:]' '\\n' | tr A-Z a-z | stemwords | x |", 1),
    ("| **P6** **met** | at least 2 × as fast as `tr -cs '[:alpha:]' '\\n' \\| tr A-Z a-z \\| stemwords` | x |", 0),
    ("| `tr | tr | stemwords` | 140 ms | 1 |", 1),
    ("| `tr \\| tr \\| stemwords` | 140 ms |", 1),
])
def test_markdown_rows_split_as_the_page_splits_them(row, faults):
    text = f"| target | goal | this run |\n| --- | --- | ---: |\n{row}\n"
    assert len(doc_checks.markdown_table_faults(text, "page.md")) == faults


def test_tables_in_code_blocks_are_not_tables():
    text = "```text\n| a | b |\n| --- | --- |\n| 1 | 2 | 3 |\n```\n"
    assert doc_checks.markdown_table_faults(text, "page.md") == []


def test_the_built_site_passes():
    # make docs-check names the site it has just built; a site left over from
    # an earlier build may be older than the sources.
    if "RADIKON_DOCS_HTML" not in os.environ:
        pytest.skip("make docs-check builds the site and checks it")
    html = Path(os.environ["RADIKON_DOCS_HTML"])
    assert (html / "index.html").is_file(), f"no built site in {html}"
    assert doc_checks.site_faults(html) == []
