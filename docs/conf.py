"""Sphinx configuration of Radikon's documentation site (make docs)."""

import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

project = "Radikon"
author = "the Radikon developers"
copyright = "2026, the Radikon developers (BSD 3-Clause licence)"
release = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
version = release

extensions = ["myst_parser"]
source_suffix = {".md": "markdown"}
root_doc = "index"

# Links to a heading of another page ("api.md#errors-at-a-glance") resolve
# to the anchors GitHub gives the same headings, so the pages read the same
# there; a link to a page or heading that does not exist is a warning, which
# make docs turns into an error.
myst_heading_anchors = 3

html_theme = "furo"
html_title = f"Radikon {release}"

# A code block without a language is shown as it is, not guessed to be Python.
highlight_language = "none"

html_static_path = ["_static"]
html_css_files = ["radikon.css"]
