"""phonalis-scan's output for pipelines: --ndjson, the schema version and units of every JSON
document, and numbers that do not depend on the locale.

The executable is found as in helpers.py.
"""

import csv
import io
import json
import math
import os
import subprocess

import pytest
from helpers import SCAN, needs_reference, needs_scan, programme, reference, run, scan_json, write

pytestmark = needs_scan

RATE = 48000


@pytest.fixture
def files(tmp_path):
    good = [write(tmp_path / f"take-{n}.wav", programme(40 + n, 4.0, RATE, 2) * (0.3 + 0.2 * n), RATE, "FLOAT")
            for n in range(3)]
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"not audio" * 40)
    return [good[0], broken, good[1], good[2]]


def ndjson(*args):
    result = run("--ndjson", *args)
    lines = [json.loads(line) for line in result.stdout.splitlines()]  # each line parses on its own
    return result, lines


def test_ndjson_has_a_line_per_file_then_the_album_and_a_summary(files):
    result, lines = ndjson("--channels", "--target", "-16", *files)
    assert result.returncode == 1  # the broken file
    assert [line["type"] for line in lines] == ["file"] * 4 + ["album", "summary"]
    doc = json.loads(run("--json", "--channels", "--target", "-16", *files).stdout)
    for line, entry in zip(lines, doc["files"]):
        assert {k: v for k, v in line.items() if k not in ("schema", "type", "version", "units")} == entry
    assert {k: v for k, v in lines[4].items() if k not in ("schema", "type", "version", "units")} == doc["album"]
    summary = lines[5]
    assert (summary["files"], summary["measured"], summary["failed"], summary["interrupted"]) == (4, 3, 1, False)
    assert (summary["target_lufs"], summary["max_true_peak_dbtp"]) == (-16, -1)


def test_ndjson_lines_come_as_files_finish(files):
    # The first line is out before the scan ends: read it while standard input holds the last file back.
    take = files[0].read_bytes()
    with subprocess.Popen([str(SCAN), "--ndjson", "-j", "1", str(files[0]), "-"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as scan:
        first = json.loads(scan.stdout.readline())
        assert first["type"] == "file" and first["file"] == str(files[0])
        scan.stdin.write(take)
        scan.stdin.close()
        rest = [json.loads(line) for line in scan.stdout.read().splitlines()]
        scan.wait(timeout=30)
    assert [line["type"] for line in rest] == ["file", "album", "summary"]
    assert rest[0]["integrated_lufs"] == first["integrated_lufs"]


def test_ndjson_names_plots_once_written(tmp_path, files):
    plots = tmp_path / "plots"
    plots.mkdir()
    _, lines = ndjson("--plot", plots, files[0], files[2])
    assert [line["type"] for line in lines] == ["file", "file", "plot", "plot", "album", "summary"]
    assert [line["plot"] for line in lines[2:4]] == [str(plots / "take-0-1.svg"), str(plots / "take-1-2.svg")]
    assert all((plots / p).is_file() for p in ("take-0-1.svg", "take-1-2.svg"))


@pytest.mark.parametrize("mode", [["--json"], ["--ndjson"], ["--json", "--merge"]], ids=["json", "ndjson", "merge"])
def test_every_document_has_schema_and_units(tmp_path, files, mode):
    args = [files[0], files[2]]
    if "--merge" in mode:
        run("--save-state", tmp_path / "s", *args)
        args = [tmp_path / "s" / f"{p.name}.phst" for p in args]
    result = run(*mode, "--target", "-23", *args)
    docs = [json.loads(result.stdout)] if mode[0] == "--json" else [json.loads(x) for x in result.stdout.splitlines()]
    for doc in docs:
        assert doc["schema"] == 1
        units = doc["units"]
        entry = doc["files"][0] if isinstance(doc.get("files"), list) else doc
        figures = [k for k in entry if k.endswith(("_lufs", "_lu", "_dbfs", "_dbtp", "_db", "_s"))]
        for key in figures:
            assert units[key] == {"lufs": "LUFS", "lu": "LU", "dbfs": "dBFS", "dbtp": "dBTP", "db": "dB",
                                  "s": "s"}[key.rsplit("_", 1)[1]], key
        assert units["sample_rate"] == "Hz"


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """A German locale (decimal comma) compiled into a private folder, for LOCPATH."""
    folder = tmp_path_factory.mktemp("locales")
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                          capture_output=True)
    env = dict(os.environ, LOCPATH=str(folder), LC_ALL="de_DE.UTF-8", LANG="de_DE.UTF-8")
    probe = subprocess.run(["python3", "-c", "import locale; locale.setlocale(locale.LC_ALL, ''); "
                            "print(locale.localeconv()['decimal_point'])"], env=env, capture_output=True, text=True)
    if made.returncode not in (0, 1) or probe.stdout.strip() != ",":
        pytest.skip("no comma-decimal locale could be made")
    return env


@pytest.mark.parametrize("mode", [[], ["--json"], ["--csv"], ["--ndjson"], ["--plot"]],
                         ids=["table", "json", "csv", "ndjson", "plot"])
def test_a_comma_decimal_locale_changes_nothing(tmp_path, files, comma_locale, mode):
    common = ["--channels", "--target", "-16.5", "--max-true-peak", "-1.5", files[0], files[2]]
    outputs = {}
    for name, env in (("C", dict(os.environ, LC_ALL="C")), ("de", comma_locale)):
        args = ["--plot", tmp_path / f"{name}.svg", *common] if mode == ["--plot"] else [*mode, *common]
        result = subprocess.run([str(SCAN), *map(str, args)], capture_output=True, env=env, timeout=120)
        assert result.returncode == 0, result.stderr
        svgs = sorted(tmp_path.glob(f"{name}-*.svg"))
        outputs[name] = (result.stdout.replace(str(tmp_path / name).encode(), b"PLOT"),
                         [p.read_bytes() for p in svgs])
    assert outputs["de"] == outputs["C"]


def read_curve(path):
    rows = list(csv.DictReader(io.StringIO(path.read_text())))
    assert list(rows[0]) == ["time_s", "momentary_lufs", "shortterm_lufs"]
    return [[float(r[k]) for k in ("time_s", "momentary_lufs", "shortterm_lufs")] for r in rows]


@needs_reference
def test_curve_csv_at_100_ms_is_the_meter_at_its_block_steps(tmp_path, files):
    out = tmp_path / "curves.csv"
    doc = scan_json("--curve-csv", out, files[0], files[2])
    refs = reference(tmp_path, [(files[0], "-"), (files[2], "-")])["files"]
    for n, (entry, ref) in enumerate(zip(doc["files"], refs), start=1):
        assert entry["curve_csv"] == str(tmp_path / f"curves-{n}.csv")
        rows = read_curve(tmp_path / f"curves-{n}.csv")
        assert [r[0] for r in rows] == pytest.approx([0.4 + 0.1 * k for k in range(len(ref["momentary"]))])
        for column, key in ((1, "momentary"), (2, "shortterm")):
            assert [r[column] for r in rows] == pytest.approx(
                [-math.inf if v is None else v for v in ref[key]], rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("hop", [1, 250, 1000])
def test_curve_hop(tmp_path, files, hop):
    out = tmp_path / "curve.csv"
    result, lines = ndjson("--curve-csv", out, "--curve-hop", hop, files[0])
    assert result.returncode == 0
    assert [line["type"] for line in lines] == ["file", "curve", "summary"]
    times = [r[0] for r in read_curve(out)]
    assert len(times) == int((4.0 - 0.4) * 1000 // hop) + 1
    assert times[1] - times[0] == pytest.approx(hop / 1000)


@pytest.mark.parametrize("hop", ["0", "60001", "fast"])
def test_bad_curve_hop_is_bad_usage(tmp_path, files, hop):
    result = run("--curve-csv", tmp_path / "c.csv", "--curve-hop", hop, files[0])
    assert result.returncode == 2
    assert not (tmp_path / "c.csv").exists()
