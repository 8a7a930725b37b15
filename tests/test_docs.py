"""The examples of the README's runtime sections and of the docs pages run
as shown, and the vocabulary's reference names every value it holds."""

import inspect
import pathlib
import re

import pytest

import orvane.signal

ROOT = pathlib.Path(__file__).resolve().parent.parent
SECTIONS = ("Using the driver directly", "Running a graph")


def python_blocks(text):
    return re.findall(r"```python\n(.*?)```", text, flags=re.DOTALL)


def readme_section(title):
    text = (ROOT / "README.md").read_text()
    match = re.search(
        rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, flags=re.DOTALL | re.MULTILINE
    )
    assert match, f"README has no section {title!r}"
    return match.group(1)


EXAMPLES = [
    pytest.param(code, id=f"README {title} {n}")
    for title in SECTIONS
    for n, code in enumerate(python_blocks(readme_section(title)))
]
EXAMPLES += [
    pytest.param(code, id=f"{page.name} {n}")
    for page in sorted((ROOT / "docs").glob("*.md"))
    for n, code in enumerate(python_blocks(page.read_text()))
]


@pytest.mark.parametrize("code", EXAMPLES)
def test_example_runs(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "<example>", "exec"), {"__name__": "example"})  # noqa: S102


def test_readme_links_every_docs_page():
    readme = (ROOT / "README.md").read_text()
    for page in (ROOT / "docs").glob("*.md"):
        assert f"(docs/{page.name})" in readme, page.name


def test_vocabulary_reference_names_every_value():
    doc = inspect.cleandoc(orvane.signal.__doc__)  # 3.13 and later dedent it already
    for name in orvane.signal.__all__:
        assert re.search(rf"^{name}$", doc, flags=re.MULTILINE), name
