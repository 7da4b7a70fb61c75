"""The README and the documentation pages stay true to the repository: the
README's links name files and headings that exist (Sphinx checks the pages'
own links when it builds the site), its set-up commands come first, and the
benchmark figures they quote are those of the results files.
"""

import importlib.util
import re

import pytest

from doc_blocks import DOCUMENTS, README, ROOT, code_blocks

module_spec = importlib.util.spec_from_file_location("doc_figures", ROOT / "tools" / "doc_figures.py")
doc_figures = importlib.util.module_from_spec(module_spec)
module_spec.loader.exec_module(doc_figures)

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6} (.+)$", re.M)


def anchor(heading):
    """The anchor GitHub (and MyST, as make docs configures it) gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(path):
    # Headings inside code blocks are comments of the code, not headings.
    text = re.sub(r"(?ms)^```.*?^```", "", path.read_text(encoding="utf-8"))
    return {anchor(h) for h in HEADING.findall(text)}


def test_anchor_matches_the_headings_of_the_pages():
    assert anchor("Choosing `maxCacheSize`") == "choosing-maxcachesize"
    assert anchor("Which Snowball: `radikon_build`") == "which-snowball-radikon_build"
    assert "errors-at-a-glance" in anchors(ROOT / "docs" / "api.md")


README_LINKS = [target for target in LINK.findall(README.read_text(encoding="utf-8"))
                if not re.match(r"[a-z]+:", target)]


@pytest.mark.parametrize("target", README_LINKS)
def test_readme_links_resolve(target):
    path, _, fragment = target.partition("#")
    file = (README.parent / path) if path else README
    assert file.is_file(), f"README.md links to {target}, which is not a file"
    if fragment:
        assert fragment in anchors(file), f"README.md links to {target}: no such heading"


def test_readme_links_into_every_page():
    linked = {t.partition("#")[0] for t in README_LINKS}
    pages = {f"docs/{p.name}" for p in DOCUMENTS if p.parent.name == "docs"}
    # The pages that include a file of the repository are reached from the others.
    included = {p for p in pages if (ROOT / p).read_text(encoding="utf-8").startswith("```{include}")}
    assert pages - included - {"docs/index.md"} <= linked


def test_readme_starts_with_the_set_up_commands():
    first = code_blocks(README)[0]
    assert (first.language, first.text) == ("sh", "make run\nmake test\n")


def test_figures_are_those_of_the_results_files():
    stale = [path.relative_to(ROOT) for path in doc_figures.FILES
             if doc_figures.updated(path.read_text(encoding="utf-8"))[0]
             != path.read_text(encoding="utf-8")]
    assert not stale, f"figures differ from bench/results/ in {stale}: run make docs-figures"


def test_every_figure_block_is_rendered_somewhere():
    # A block whose markers were lost would leave its figures unchecked.
    found = {name for path in doc_figures.FILES
             for name in doc_figures.updated(path.read_text(encoding="utf-8"))[1]}
    assert found == set(doc_figures.BLOCKS)
    assert "peers" in doc_figures.updated(README.read_text(encoding="utf-8"))[1]



def platform_rows(path):
    return [line for line in path.read_text(encoding="utf-8").splitlines()
            if line.startswith("| CPython ")]


def test_platform_tables_agree():
    # The README's table is the install page's, repeated for the first screen.
    assert platform_rows(README) == platform_rows(ROOT / "docs" / "install.md") != []
