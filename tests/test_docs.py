"""The README and the pages in docs/: links that lead somewhere, tables that render whole.

The pages are read as GitHub renders them: headings give anchors by its
rule, fenced code is left alone, and a table is a header row, a delimiter
row, then rows of as many cells.
"""
import os
import re
import subprocess
import sys
import unicodedata
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md"] + sorted((ROOT / "docs").glob("*.md"))
README_MOST_LINES = 250

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
CODE_SPAN = re.compile(r"(`+).+?\1")
DELIMITER = re.compile(r"\|?(\s*:?-+:?\s*\|)*\s*:?-+:?\s*\|?\Z")


def prose(path):
    """(line number, line) for each line outside fenced code blocks."""
    fence = None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        marker = re.match(r"\s*(```+|~~~+)", line)
        if marker:
            if fence is None:
                fence = marker.group(1)[0] * 3
            elif marker.group(1).startswith(fence):
                fence = None
            continue
        if fence is None:
            yield number, line


def slug(heading):
    """GitHub's anchor for a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading).strip().lower()
    kept = "".join(
        c for c in text
        if c in " -_" or unicodedata.category(c)[0] in "LNM"
    )
    return kept.replace(" ", "-")


def anchors(path):
    found, seen = set(), {}
    for _, line in prose(path):
        heading = re.match(r"#{1,6}\s+(.*?)\s*#*\s*\Z", line)
        if heading:
            base = slug(heading.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def relative_links(path):
    """(line number, target) of each link that is not a URL; a link may span lines."""
    lines = dict(prose(path))
    total = max(lines, default=0)
    text = "\n".join(lines.get(number, "") for number in range(1, total + 1))
    # Blank out code spans, keeping their line breaks so the numbers stay true.
    text = re.sub(r"(`+)[\s\S]+?\1", lambda span: re.sub(r"[^\n]", " ", span.group(0)), text)
    for link in LINK.finditer(text):
        target = link.group(1)
        if not re.match(r"[a-z][a-z0-9+.-]*:", target, re.IGNORECASE):
            yield text.count("\n", 0, link.start()) + 1, target


def cells(row):
    """The cells of a table row; pipes escaped or inside code spans do not split."""
    row = row.strip()
    row = row[1:] if row.startswith("|") else row
    row = row[:-1] if row.endswith("|") and not row.endswith("\\|") else row
    return re.split(r"(?<!\\)\|", CODE_SPAN.sub("code", row))


def tables(path):
    """Each run of lines that start with a pipe: (first line number, lines)."""
    run = []
    for number, line in list(prose(path)) + [(None, "")]:
        if line.lstrip().startswith("|"):
            run.append((number, line))
        elif run:
            yield run[0][0], [text for _, text in run]
            run = []


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_leads_to_a_file_and_its_heading(page):
    broken = []
    for number, target in relative_links(page):
        name, _, anchor = target.partition("#")
        linked = (page.parent / name).resolve() if name else page
        if not linked.exists():
            broken.append(f"{page.name}:{number}: {target} (no such file)")
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
            broken.append(f"{page.name}:{number}: {target} (no such heading)")
    assert not broken, "\n".join(broken)


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_table_has_its_header_and_whole_rows(page):
    broken = []
    for number, rows in tables(page):
        if len(rows) < 2 or not DELIMITER.match(rows[1].strip()):
            broken.append(f"{page.name}:{number}: rows without a header and delimiter row")
            continue
        width = len(cells(rows[0]))
        for offset, row in enumerate(rows):
            if len(cells(row)) != width:
                broken.append(
                    f"{page.name}:{number + offset}: {len(cells(row))} cells, the header has {width}"
                )
    assert not broken, "\n".join(broken)


def test_the_readme_stays_a_front_page():
    lines = len((ROOT / "README.md").read_text(encoding="utf-8").splitlines())
    assert lines <= README_MOST_LINES, (
        f"README.md has {lines} lines, over {README_MOST_LINES}: move the detail into a page in docs/"
    )


@pytest.mark.parametrize("heading, anchor", [
    ("Brokers and speed", "brokers-and-speed"),
    ("Acknowledgement, redelivery and time limits", "acknowledgement-redelivery-and-time-limits"),
    ("Upgrading from the `files` app", "upgrading-from-the-files-app"),
    ("How the module behaves when something fails", "how-the-module-behaves-when-something-fails"),
    ("The import's cost", "the-imports-cost"),
])
def test_anchors_follow_githubs_rule(heading, anchor):
    assert slug(heading) == anchor


# What the pages tell a user to run: make targets, and the scripts and files they name.
MAKE_TARGET = re.compile(r"(?:^|[`\s;(])make ([a-z][a-z0-9-]*)")
NAMED_FILE = re.compile(r"\b((?:bench|tools|tests|docs)/[A-Za-z0-9_./-]+\.(?:py|md|png|txt))\b")


def code(path):
    """(line number, text) of each line of fenced code and of each code span in the prose."""
    prose_lines = dict(prose(path))
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if number not in prose_lines:
            yield number, line
        else:
            for span in CODE_SPAN.finditer(line):
                yield number, span.group(0).strip("`")


def makefile_targets():
    phony = re.search(r"^\.PHONY:(.*)$", (ROOT / "Makefile").read_text(), re.M)
    return set(phony.group(1).split())


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_documented_command_names_a_target_and_files_that_exist(page):
    targets = makefile_targets()
    wrong = []
    for number, text in code(page):
        for target in MAKE_TARGET.findall(text):
            if target not in targets:
                wrong.append(f"{page.name}:{number}: make {target} (no such target)")
        for name in NAMED_FILE.findall(text):
            if not (ROOT / name).exists():
                wrong.append(f"{page.name}:{number}: {name} (no such file)")
    assert not wrong, "\n".join(wrong)


BENCHMARKS = sorted(path.name for path in (ROOT / "bench").glob("*.py") if path.name not in ("build.py", "child.py"))


def run_bench(name, *args, **env):
    return subprocess.run([sys.executable, str(ROOT / "bench" / name), *args], cwd=str(ROOT),
                          env={**os.environ, **env}, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("name", BENCHMARKS)
def test_each_benchmark_answers_its_help(name):
    said = run_bench(name, "--help")
    assert said.returncode == 0 and said.stdout.startswith("usage:"), said.stderr


def test_the_download_benchmark_runs_a_case_and_a_failing_case_fails_the_run(tmp_path):
    # Its quick form: one case of a fraction of a second.
    said = run_bench("download_memory.py", "--case", "90 headers of 60 KB")
    assert said.returncode == 0, said.stdout + said.stderr
    [row] = [line for line in said.stdout.splitlines() if line.startswith("90 headers of 60 KB")]
    assert "DownloadFailed" in row and " MiB" in row, row
    # A child that cannot even start (a Django that fails to import) fails its case, and the run.
    (tmp_path / "django").mkdir()
    (tmp_path / "django" / "__init__.py").write_text("raise ImportError('a broken Django')\n")
    said = run_bench("download_memory.py", "--case", "90 headers of 60 KB", PYTHONPATH=str(tmp_path))
    assert said.returncode == 1 and "90 headers of 60 KB                  failed:" in said.stdout, said.stdout
    assert said.stderr.strip().splitlines()[-1] == "1 of 1 cases failed: 90 headers of 60 KB"
