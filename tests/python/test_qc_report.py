"""The QC report (phonalis-scan --report, phonalis.report) opened in a real browser.

Headless Chromium from Debian renders the report of a few files (one failing, one unreadable, one
whose name is not UTF-8): its DOM holds every file name, figure and verdict that the scanner's JSON
gives, the page asks for nothing outside itself, and its screenshot (saved beside the report) is not
blank and shows the graphs. Without Chromium these tests are skipped. The scanner is found as in
helpers.py.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest
from helpers import needs_scan, programme, run, write

import phonalis

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
pytestmark = [
    needs_scan,
    pytest.mark.skipif(CHROMIUM is None, reason="no Chromium to open the report (Debian: apt-get install chromium)"),
]
RATE = 48000
MINUS = "\u2212"
VOID = {"meta", "br", "hr", "img", "input", "link", "area", "base", "col", "embed", "source", "track", "wbr"}


class Element:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children, self.texts = tag, dict(attrs), parent, [], []

    def text(self):
        return "".join(t if isinstance(t, str) else t.text() for t in self.texts)

    def iter(self):
        yield self
        for child in self.children:
            yield from child.iter()


class Tree(HTMLParser):
    """The browser's DOM, serialised by --dump-dom, as a tree of Elements."""

    def __init__(self, html):
        super().__init__(convert_charrefs=True)
        self.root = Element("#document", [], None)
        self.current = self.root
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        element = Element(tag, attrs, self.current)
        self.current.children.append(element)
        self.current.texts.append(element)
        if tag not in VOID:
            self.current = element

    def handle_startendtag(self, tag, attrs):
        element = Element(tag, attrs, self.current)
        self.current.children.append(element)
        self.current.texts.append(element)

    def handle_endtag(self, tag):
        node = self.current
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self.current = node.parent

    def handle_data(self, data):
        self.current.texts.append(data)

    def find(self, predicate):
        return [e for e in self.root.iter() if predicate(e)]


def chromium(*args):
    """Chromium without a sandbox (tests run as root), a profile of its own, and no network at all."""
    profile = args[-1] + ".profile"
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--host-resolver-rules=MAP * ~NOTFOUND", f"--user-data-dir={profile}", *args[:-1],
               "file://" + args[-1]]
    result = subprocess.run(command, capture_output=True, timeout=120)
    shutil.rmtree(profile, ignore_errors=True)
    assert result.returncode == 0, result.stderr.decode(errors="replace")[-2000:]
    return result.stdout.decode("utf-8")


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """A passing, a failing, an unreadable and a non-UTF-8-named file, in that order."""
    folder = tmp_path_factory.mktemp("report")
    quiet = programme(11, 40.0, RATE, 2)
    good = write(folder / "good <take>.wav", quiet, RATE, "PCM_24")
    [measured] = json.loads(run("--json", good).stdout)["files"]
    gain = 10 ** ((-23.0 - measured["integrated_lufs"]) / 20)
    write(good, quiet * gain, RATE, "PCM_24")  # at -23 LUFS, far below -1 dBTP
    loud = write(folder / "loud & hot.wav", np.clip(quiet * gain * 12.0, -1.0, 1.0), RATE, "PCM_24")
    broken = folder / "broken.wav"
    broken.write_bytes(b"RIFF, but no audio" * 10)
    latin = folder / os.fsdecode(b"lat\xe9.wav")
    shutil.copyfile(good, latin)
    return folder, [str(good), str(loud), str(broken), str(latin)]


@pytest.fixture(scope="module")
def scanner_report(inputs):
    folder, paths = inputs
    report = folder / "qc.html"
    result = run("--quiet", "--preset", "ebu-r128", "--report", report, *paths)
    assert result.returncode == 1, result.stderr  # a file could not be measured
    doc = json.loads(run("--json", "--preset", "ebu-r128", *paths).stdout)
    return report, doc


def shown(value):
    """A figure as the report shows it: one decimal, the typographic minus."""
    text = f"{value:.1f}"
    return text.replace("-", MINUS) if text != "-0.0" else "0.0"


def printable(path):
    """A name as the page shows it: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def check_dom(tree, doc, paths):
    rows = {e.attrs["data-file"]: e for e in tree.find(lambda e: e.tag == "tr" and "data-file" in e.attrs
                                                          and e.parent.parent.attrs.get("id") == "files")}
    assert list(rows) == [printable(p) for p in paths]
    by_file = {e["file"]: e for e in doc["files"]}
    for path in paths:
        row = rows[printable(path)]
        assert printable(path) in row.text()
        entry = by_file[os.fsencode(path).decode("utf-8", "replace")]
        if "error" in entry:
            assert entry["error"] in row.text() and "NOT MEASURED" in row.text()
            continue
        cells = {c.attrs["data-key"]: c for c in row.iter() if "data-key" in c.attrs}
        for key in ("integrated_lufs", "loudness_range_lu", "max_momentary_lufs", "max_shortterm_lufs",
                    "true_peak_dbtp", "duration_s"):
            assert float(cells[key].attrs["data-value"]) == entry[key], key
            if key != "duration_s":
                assert cells[key].text() == shown(entry[key]), key
        verdict = entry["verdict"]
        assert ("PASS" if verdict["pass"] else "FAIL") in row.text()
        assert [li.text() for li in row.iter() if li.tag == "li"] == verdict["reasons"]
        # The graph of every measured file, with its curves.
        [chart] = tree.find(lambda e: e.tag == "article" and e.attrs.get("data-file") == printable(path))
        assert [e for e in chart.iter() if e.tag == "polyline" and e.attrs.get("class") == "shortterm"]
    album = tree.find(lambda e: e.attrs.get("id") == "album")[0]
    for reason in doc["album"]["verdict"]["reasons"]:
        assert reason in album.text()
    assert shown(doc["album"]["integrated_lufs"]) in album.text()
    summary = {e.attrs["id"]: e.text() for e in tree.find(lambda e: e.attrs.get("id", "").startswith("count-"))}
    assert summary == {"count-files": "4files", "count-passed": "2passed", "count-failed": "1failed",
                       "count-unmeasured": "1not measured"}
    assert tree.find(lambda e: e.attrs.get("id") == "overall")[0].text() == "FAIL"
    meta = tree.find(lambda e: e.attrs.get("id") == "meta")[0].text()
    assert "EBU R 128 (2020), EBU Tech 3343 (2023)" in meta and "ebu-r128" in meta


def check_self_contained(tree, html):
    """Nothing the page shows or runs comes from anywhere but the page."""
    assert not re.search(r"https?:", html)
    assert not tree.find(lambda e: e.tag in {"script", "link", "img", "iframe", "object", "embed", "video", "audio"})
    for element in tree.root.iter():
        for name in ("src", "href", "srcset", "poster", "data", "action", "xlink:href"):
            assert name not in element.attrs, (element.tag, name)
    assert "url(" not in html and "@import" not in html


def test_scanner_report_in_a_browser(inputs, scanner_report):
    folder, paths = inputs
    report, doc = scanner_report
    html = report.read_text(encoding="utf-8")
    dom = chromium("--dump-dom", str(report))
    tree = Tree(dom)
    check_dom(tree, doc, paths)
    check_self_contained(tree, html)
    command = tree.find(lambda e: e.attrs.get("id") == "meta")[0].text()
    assert f"phonalis-scan --quiet --preset ebu-r128 --report {report} '{paths[0]}' '{paths[1]}'" in command
    # Sizes and checksums tie the report to the bytes of each input.
    inputs_table = tree.find(lambda e: e.attrs.get("id") == "inputs")[0]
    sums = [e.text() for e in inputs_table.iter() if "sha256" in e.attrs.get("class", "")]
    assert sums == [hashlib.sha256(Path(p).read_bytes()).hexdigest() for p in paths]

    shot = folder / "qc.png"
    chromium(f"--screenshot={shot}", "--window-size=1200,3600", str(report))
    from PIL import Image
    pixels = np.asarray(Image.open(shot).convert("RGB")).reshape(-1, 3).astype(int)

    def near(colour, within=24):
        return int((np.abs(pixels - np.array(colour)).max(axis=1) <= within).sum())

    assert near((255, 255, 255), 8) < 0.97 * len(pixels)  # not blank
    assert near((31, 95, 168)) > 2000  # the short-term curves
    assert near((243, 196, 142)) > 2000  # the momentary bands
    assert near((179, 38, 30), 30) > 200 and near((23, 112, 58), 30) > 50  # FAIL and PASS in their colours
    print(f"screenshot: {shot}")


def test_python_report_is_the_scanners_page(inputs, scanner_report, tmp_path):
    """phonalis.report on measure_files' results: the same page but for the tool, date and command line."""
    _, paths = inputs
    report, doc = scanner_report
    results, album = phonalis.measure_files(paths, curves=True)
    mine = tmp_path / "python.html"
    phonalis.report(results, mine, preset="ebu-r128", album=album)
    tree = Tree(chromium("--dump-dom", str(mine)))
    check_dom(tree, doc, paths)
    meta = tree.find(lambda e: e.attrs.get("id") == "meta")[0].text()
    assert "phonalis.report from Python" in meta and f"phonalis {phonalis.__version__} (Python module)" in meta

    def without_meta(page):
        return re.sub(r'<table class="meta" id="meta">.*?</table>', "", page, flags=re.S)

    assert without_meta(mine.read_text(encoding="utf-8")) == without_meta(report.read_text(encoding="utf-8"))


def test_report_outputs_are_checked_like_the_others(inputs, tmp_path):
    folder, paths = inputs
    clash = run("--report", paths[0], paths[0])
    assert clash.returncode == 2 and "--report: the report would overwrite the input" in clash.stderr
    assert run("--report", tmp_path, paths[0]).returncode == 2
    with pytest.raises(RuntimeError, match="is a folder"):
        phonalis.report([], tmp_path)
    assert run("--report", tmp_path / "none" / "qc.html", paths[0]).returncode == 3
    assert os.listdir(tmp_path) == []
