"""The phonalis-scan command-line meter, run as a program on files made here.

The executable is taken from $PHONALIS_SCAN (for instance the installed one),
else build/tools/scan/phonalis-scan in the repository. The reference values
come from phonalis-scan-reference ($PHONALIS_SCAN_REFERENCE, else next to the
scanner), which feeds the same samples straight to the library's meters.
"""

import csv
import io
import json
import math
import os
import pty
import re
import select
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from helpers import (
    FIGURES,
    SCAN,
    needs_reference,
    needs_scan,
    programme,
    reference,
    run,
    scan_json,
    wav_header,
    write,
    write_raw_wav,
)

sf = pytest.importorskip("soundfile")

pytestmark = needs_scan

def decibels(amplitude):
    return 20 * math.log10(amplitude) if amplitude > 0 else None


def full_windows(shortterm):
    """The short-term values from 3 s on, when the window holds 30 sub-blocks of audio."""
    return shortterm[26:]


def range_bounds(shortterm):
    """Low and high loudness of the range: short-term blocks gated at -70 LUFS and 20 LU below
    their mean energy, nearest-rank 10th and 95th percentiles."""
    gate_energy = 1.1724653045822962e-07
    energies = sorted(10 ** ((v + 0.691) / 10) for v in shortterm if v is not None)
    energies = [e for e in energies if e >= gate_energy]
    if not energies:
        return None, None
    gate = sum(energies) / len(energies) * 0.009999999999999995
    passed = [e for e in energies if e >= gate]
    last = len(passed) - 1

    def rank(p):
        return int(math.floor(last * p + 0.5))

    return tuple(10 * math.log10(passed[rank(p)]) - 0.691 for p in (0.1, 0.95))


def expected_figures(ref):
    """The maxima are taken over windows ending at every sample (the reference's programme
    measurement), not only at the 100 ms block steps; assert_maxima_cover_every_window checks
    them against the meter's own queries."""
    low, high = range_bounds(full_windows(ref["shortterm"]))
    return {
        "integrated_lufs": ref["integrated_lufs"],
        "loudness_range_lu": ref["loudness_range_lu"],
        "range_low_lufs": low,
        "range_high_lufs": high,
        "max_momentary_lufs": ref["max_momentary_lufs"],
        "max_shortterm_lufs": ref["max_shortterm_lufs"],
        "sample_peak_dbfs": decibels(ref["sample_peak"]),
        "true_peak_dbtp": decibels(ref["true_peak"]),
        "relative_gate_lufs": ref["relative_gate_lufs"],
    }


# How far the maximum over every window position may lie above the largest of the windows
# ending every millisecond (momentary) or every 10 ms (short-term) on these programmes.
FINE_GRID_LU = {"momentary": 0.01, "shortterm": 0.01}


def assert_maxima_cover_every_window(entry, ref):
    """The reported maxima are at least the meter's own loudness at every block step and at
    every window end on the reference's fine grid, and only a little above the fine grid's."""
    for kind in ("momentary", "shortterm"):
        got = entry[f"max_{kind}_lufs"]
        steps = max(v for v in ref[kind] if v is not None)
        fine = ref[f"fine_max_{kind}_lufs"]
        assert steps <= fine + 1e-12
        assert fine - 1e-9 <= got <= fine + FINE_GRID_LU[kind], kind


def assert_figures(entry, expected):
    for key, want in expected.items():
        got = entry[key]
        if want is None:
            assert got is None, key
        elif key in ("integrated_lufs", "loudness_range_lu"):
            assert got == want, key  # the meter's own result, to the last bit
        else:
            assert got == pytest.approx(want, rel=1e-9, abs=1e-9), key


# (extension, subtype, channels, rate): 16-bit, 24-bit, float and double; mono, stereo, 5.1.
FORMATS = [
    ("wav", "PCM_16", 1, 48000),
    ("wav", "PCM_24", 2, 44100),
    ("wav", "FLOAT", 2, 48000),
    ("wav", "FLOAT", 6, 48000),
    ("wav", "DOUBLE", 1, 32000),
    ("flac", "PCM_16", 6, 48000),
    ("flac", "PCM_24", 2, 96000),
]


@needs_reference
@pytest.mark.parametrize(("ext", "subtype", "channels", "rate"), FORMATS)
def test_file_figures_equal_the_library(tmp_path, ext, subtype, channels, rate):
    path = write(tmp_path / f"in.{ext}", programme(channels, 7.3, rate, channels), rate, subtype)
    doc = scan_json("--channels", path)
    [entry] = doc["files"]
    [ref] = reference(tmp_path, [(path, "-")])["files"]

    assert (entry["sample_rate"], entry["channels"]) == (rate, channels)
    assert entry["frames"] == int(7.3 * rate)
    assert entry["duration_s"] == entry["frames"] / rate
    assert_figures(entry, expected_figures(ref))
    assert_maxima_cover_every_window(entry, ref)
    assert [c["sample_peak_dbfs"] for c in entry["channel_peaks"]] == pytest.approx(
        [decibels(c["sample_peak"]) for c in ref["channels"]], rel=1e-12
    )
    assert [c["true_peak_dbtp"] for c in entry["channel_peaks"]] == pytest.approx(
        [decibels(c["true_peak"]) for c in ref["channels"]], rel=1e-12
    )
    assert entry["range_high_lufs"] - entry["range_low_lufs"] == pytest.approx(entry["loudness_range_lu"], abs=1e-9)
    assert "album" not in doc


@pytest.mark.parametrize(("subtype", "channels"), [("PCM_16", 2), ("PCM_24", 6)])
def test_flac_through_a_pipe_measures_as_its_file(tmp_path, subtype, channels):
    path = write(tmp_path / "in.flac", programme(channels, 7.3, 44100, channels), 44100, subtype)
    piped = subprocess.run([str(SCAN), "--json", "-"], input=path.read_bytes(), capture_output=True, timeout=120)
    assert piped.returncode == 0, piped.stderr.decode()
    [through_pipe] = json.loads(piped.stdout)["files"]
    [from_file] = scan_json(path)["files"]
    assert {k: v for k, v in through_pipe.items() if k != "file"} == {k: v for k, v in from_file.items() if k != "file"}


@needs_reference
def test_album_pools_the_meters(tmp_path):
    loud = write(tmp_path / "loud.wav", programme(1, 6.0, 48000, 2), 48000, "FLOAT")
    quiet = write(tmp_path / "quiet.flac", 0.1 * programme(2, 9.0, 44100, 2), 44100, "PCM_24")
    mono = write(tmp_path / "mono.wav", programme(3, 4.0, 32000, 1), 32000, "PCM_16")
    doc = scan_json(loud, quiet, mono)
    ref = reference(tmp_path, [(loud, "-"), (quiet, "-"), (mono, "-")])
    album = doc["album"]

    assert album["files"] == 3
    assert album["integrated_lufs"] == ref["album"]["integrated_lufs"]
    assert album["loudness_range_lu"] == ref["album"]["loudness_range_lu"]
    # Not an average of the files.
    assert album["integrated_lufs"] != pytest.approx(np.mean([f["integrated_lufs"] for f in doc["files"]]), abs=0.05)
    low, high = range_bounds([v for f in ref["files"] for v in full_windows(f["shortterm"])])
    assert (album["range_low_lufs"], album["range_high_lufs"]) == (pytest.approx(low), pytest.approx(high))
    for key in ("max_momentary_lufs", "max_shortterm_lufs", "sample_peak_dbfs", "true_peak_dbtp"):
        assert album[key] == max(f[key] for f in doc["files"])
    assert album["duration_s"] == pytest.approx(6.0 + 9.0 + 4.0)


@needs_reference
def test_channel_map_sets_the_roles(tmp_path):
    # Front left, front right, centre, LFE: the meter's default for four channels would
    # be left, right and two surrounds.
    samples = (programme(4, 5.0, 48000, 4) * 32767).astype(np.int16)
    path = write_raw_wav(tmp_path / "quad.wav", samples, 48000, mask=0x1 | 0x2 | 0x4 | 0x8)
    [entry] = scan_json("--channels", path)["files"]
    [mapped, default] = reference(tmp_path, [(path, "1,2,3,0"), (path, "-")])["files"]

    assert entry["integrated_lufs"] == mapped["integrated_lufs"] != default["integrated_lufs"]
    assert [c["label"] for c in entry["channel_peaks"]] == ["L", "R", "C", "LFE"]


@pytest.fixture
def two_files(tmp_path):
    a = write(tmp_path / "a.wav", programme(5, 6.0, 48000, 2), 48000, "PCM_24")
    b = write(tmp_path / "b.flac", 0.3 * programme(6, 5.0, 48000, 6), 48000, "PCM_16")
    return a, b


def table_rows(text):
    rows = {}
    for line in text.splitlines():
        name, *cells = line.split()
        rows.setdefault(name, cells)
    return rows


def one_decimal(value):
    return "-inf" if value is None else f"{value:.1f}"


def test_table_csv_and_json_carry_the_same_numbers(two_files):
    args = ["--channels", "--target", "-16", *two_files]
    doc = scan_json(*args)
    table = run(*args)
    rows = list(csv.DictReader(io.StringIO(run("--csv", *args).stdout)))
    assert table.returncode == 0
    lines = table_rows(table.stdout)

    entries = doc["files"] + [doc["album"]]
    names = [str(p) for p in two_files] + ["Album"]
    assert [r["kind"] for r in rows] == ["file", "file", "album"]
    for entry, name, row in zip(entries, names, rows):
        cells = lines[name][2:] if name == "Album" else lines[name]  # "Album (2 files)"
        assert cells[: len(FIGURES)] == [one_decimal(entry[k]) for k in FIGURES]
        assert cells[len(FIGURES) + 1] == f"{entry['gain_db']:+.1f}"
        assert cells[len(FIGURES) + 2].rstrip("!") == f"{entry['true_peak_after_gain_dbtp']:+.1f}"
        for key in FIGURES + ["duration_s", "gain_db", "true_peak_after_gain_dbtp"]:
            assert float(row[key]) == entry[key], key
        assert row["exceeds_max_true_peak"] == str(entry["exceeds_max_true_peak"]).lower()
    # Per-channel peaks: rows "ch N LABEL" under each file in the table, columns in CSV.
    b = doc["files"][1]
    assert [c["label"] for c in b["channel_peaks"]] == ["L", "R", "C", "LFE", "Ls", "Rs"]
    for c in b["channel_peaks"]:
        n = c["channel"]
        assert float(rows[1][f"ch{n}_sample_peak_dbfs"]) == c["sample_peak_dbfs"]
        assert float(rows[1][f"ch{n}_true_peak_dbtp"]) == c["true_peak_dbtp"]
    assert rows[0]["ch6_true_peak_dbtp"] == ""  # the stereo file has no sixth channel
    assert "ch 6 Rs" in table.stdout


@pytest.mark.parametrize(("target", "ceiling"), [(-23.0, -1.0), (-5.0, -1.0), (-10.0, -2.5)])
def test_target_gain_and_true_peak_warning(two_files, target, ceiling):
    args = ["--target", target, "--max-true-peak", ceiling, *two_files]
    doc = scan_json(*args)
    assert (doc["target_lufs"], doc["max_true_peak_dbtp"]) == (target, ceiling)
    for entry in doc["files"] + [doc["album"]]:
        assert entry["gain_db"] == target - entry["integrated_lufs"]
        assert entry["true_peak_after_gain_dbtp"] == entry["true_peak_dbtp"] + entry["gain_db"]
        assert entry["exceeds_max_true_peak"] == (entry["true_peak_after_gain_dbtp"] > ceiling)
    exceeding = any(e["exceeds_max_true_peak"] for e in doc["files"] + [doc["album"]])
    table = run(*args).stdout
    assert ("would push the true peak above" in table) == exceeding
    assert ("!" in table) == exceeding


def test_silence_has_no_loudness(tmp_path):
    path = write(tmp_path / "silence.wav", np.zeros((48000 * 2, 2)), 48000, "PCM_16")
    [entry] = scan_json("--target", "-23", path)["files"]
    assert entry["integrated_lufs"] is None
    assert entry["max_momentary_lufs"] is None
    assert entry["sample_peak_dbfs"] is None
    assert entry["loudness_range_lu"] == 0.0
    assert entry["gain_db"] is None and entry["exceeds_max_true_peak"] is None
    assert "-inf" in run(path).stdout


def test_without_true_peak_only_the_true_peaks_are_missing(two_files):
    full = scan_json("--channels", "--target", "-23", *two_files)
    fast = scan_json("--channels", "--target", "-23", "--no-true-peak", *two_files)
    for a, b in zip(full["files"] + [full["album"]], fast["files"] + [fast["album"]]):
        assert b["true_peak_dbtp"] is None and b["true_peak_after_gain_dbtp"] is None
        assert b["exceeds_max_true_peak"] is None
        assert all(c["true_peak_dbtp"] is None for c in b.get("channel_peaks", []))
        missing = {"true_peak_dbtp", "true_peak_after_gain_dbtp", "exceeds_max_true_peak", "channel_peaks"}
        assert {k: v for k, v in a.items() if k not in missing} == {k: v for k, v in b.items() if k not in missing}
        assert [c["sample_peak_dbfs"] for c in a.get("channel_peaks", [])] == [
            c["sample_peak_dbfs"] for c in b.get("channel_peaks", [])
        ]


@needs_reference
@pytest.mark.parametrize("with_target", [False, True])
def test_plot_is_well_formed_svg_with_every_series(tmp_path, two_files, with_target):
    plot = tmp_path / "plots" / "loudness.svg"
    plot.parent.mkdir()
    args = ["--plot", plot, *(["--target", "-20"] if with_target else []), *two_files]
    doc = scan_json(*args)
    refs = reference(tmp_path, [(p, "-") for p in two_files])["files"]
    ns = {"svg": "http://www.w3.org/2000/svg"}
    assert sorted(p.name for p in plot.parent.iterdir()) == ["loudness-1.svg", "loudness-2.svg"]
    for n, (entry, ref) in enumerate(zip(doc["files"], refs), start=1):
        assert entry["plot"] == str(plot.parent / f"loudness-{n}.svg")
        root = ET.parse(entry["plot"]).getroot()
        assert root.tag == "{http://www.w3.org/2000/svg}svg"
        series = {e.get("id"): e for e in root.iter() if e.get("id")}
        for name in ("momentary", "shortterm"):
            assert len(series[name].get("points").split()) == len(ref[name])
        assert {"integrated", "loudness-range", "axes", "legend"} <= series.keys()
        assert ("target" in series) == with_target
        texts = " ".join(t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text"))
        assert "Loudness (LUFS)" in texts and "Time (s)" in texts
        assert root.find("svg:title", ns).text.endswith(str(two_files[n - 1]))


def test_single_plot_keeps_its_name(tmp_path, two_files):
    plot = tmp_path / "out" / "graph.svg"
    plot.parent.mkdir()
    run("--plot", plot, two_files[0])
    assert [p.name for p in plot.parent.iterdir()] == ["graph.svg"]


def test_unwritable_plot_is_an_error_but_the_figures_are_reported(tmp_path, two_files):
    plot = tmp_path / "missing" / "graph.svg"
    result = run("--json", "--plot", plot, two_files[0])
    assert result.returncode == 3  # an output that could not be written
    assert result.stderr == f"phonalis-scan: {two_files[0]}: cannot write plot {plot}: No such file or directory\n"
    assert json.loads(result.stdout)["files"][0]["integrated_lufs"] is not None


def test_plot_refuses_to_overwrite_an_input(two_files):
    result = run("--plot", two_files[0], two_files[0])
    assert result.returncode == 2
    assert "overwrite" in result.stderr


def _garbage(path):
    path.write_bytes(b"this is not audio at all" * 100)
    return path


# (name, how to make it, the reason printed after "phonalis-scan: PATH: ").
BAD_FILES = [
    ("missing.wav", lambda p: p, "no such file"),
    ("folder.wav", lambda p: (p.mkdir(), p)[1], "is a folder"),
    ("garbage.wav", _garbage, "not an audio file libsndfile or GStreamer can read"),
    ("empty.wav", lambda p: write_raw_wav(p, np.zeros((0, 2)), 48000), "no audio frames"),
    ("wide.wav", lambda p: write_raw_wav(p, np.zeros((100, 65)), 48000), "65 channels, at most 64 are supported"),
    ("slow.wav", lambda p: write_raw_wav(p, np.zeros((100, 1)), 8), "sample rate 8 Hz outside 16 to 2822400 Hz"),
    ("fast.wav", lambda p: write_raw_wav(p, np.zeros((100, 1)), 3000000),
     "sample rate 3000000 Hz outside 16 to 2822400 Hz"),
]


@pytest.mark.parametrize(("name", "make", "reason"), BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_bad_file_is_reported_and_the_others_measured(tmp_path, name, make, reason):
    good = write(tmp_path / "good.wav", programme(7, 3.0, 48000, 2), 48000, "PCM_16")
    bad = make(tmp_path / name)
    before = sorted(tmp_path.iterdir())
    for mode in ([], ["--json"], ["--csv"]):
        result = run(*mode, good, bad)
        assert result.returncode == 1
        [line] = result.stderr.splitlines()
        assert line.startswith(f"phonalis-scan: {bad}: {reason}")
        assert str(good) in result.stdout
    doc = json.loads(run("--json", bad, good).stdout)
    assert doc["files"][0]["error"].startswith(reason)
    assert doc["files"][1]["integrated_lufs"] is not None
    assert "album" not in doc  # only one file was measured
    assert sorted(tmp_path.iterdir()) == before  # nothing written beside the inputs


@pytest.mark.parametrize(
    "args",
    [[], ["--bogus", "x.wav"], ["--json", "--csv", "x.wav"], ["-j", "0", "x.wav"], ["--target", "loud", "x.wav"],
     ["--target", "-90", "x.wav"], ["--max-true-peak"]],
    ids=["no-file", "unknown-option", "json-and-csv", "zero-jobs", "bad-target", "target-out-of-range",
         "missing-value"],
)
def test_bad_usage_exits_2_with_the_usage_line(args):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert "Usage: phonalis-scan [OPTIONS] FILE..." in result.stderr


def test_help_explains_every_option_and_version():
    result = run("--help")
    assert result.returncode == 0
    for option in ("--json", "--csv", "--channels", "--target", "--max-true-peak", "--jobs", "--threads", "--plot",
                   "--quiet", "--version", "Examples:", "Exit status"):
        assert option in result.stdout
    version = run("--version")
    assert version.returncode == 0 and version.stdout.startswith("phonalis-scan 0.")


def test_parallel_and_threaded_runs_match_sequential(tmp_path):
    files = [write(tmp_path / f"f{i}.wav", programme(10 + i, 4.0 + i, 48000, 2 + i % 5), 48000, "FLOAT")
             for i in range(5)]
    sequential = scan_json("-j", "1", "--channels", *files)
    assert scan_json("-j", "5", "--channels", *files) == sequential
    assert scan_json("-j", "2", "--threads", "--channels", *files) == sequential


def test_progress_only_on_a_terminal(two_files):
    assert run(*two_files).stderr == ""  # a pipe is not a terminal

    def on_terminal(*args):
        leader, follower = pty.openpty()
        with subprocess.Popen([str(SCAN), *map(str, args)], stdout=subprocess.PIPE, stderr=follower) as p:
            os.close(follower)
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            p.wait()
        os.close(leader)
        return shown.decode()

    assert "files" in on_terminal(*two_files)
    assert on_terminal("--quiet", *two_files) == ""


def test_progress_gives_each_file_its_elapsed_and_remaining_time():
    # Half of a file comes through a pipe: it stays part done until the rest comes.
    rate, frames = 8000, 8000 * 20
    data = (np.random.default_rng(3).standard_normal(frames) * 3000).astype("<i2").tobytes()
    leader, follower = pty.openpty()
    with subprocess.Popen([str(SCAN), "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=follower) as p:
        os.close(follower)
        p.stdin.write(wav_header(1, rate, frames) + data[: len(data) // 2])
        p.stdin.flush()
        shown, line = "", None
        while line is None:
            ready, _, _ = select.select([leader], [], [], 60)
            assert ready, f"no line for the file with its times in {shown!r}"
            shown += os.read(leader, 4096).decode()
            line = re.search(r"\r\x1b\[K- +\[[#-]+\] +[1-9]\d?%  \d+:\d\d elapsed  \d+:\d\d left\r?\n", shown)
        p.stdin.write(data[len(data) // 2:])
        p.stdin.close()
        while True:
            try:
                if not os.read(leader, 4096):
                    break
            except OSError:
                break
        out = p.stdout.read().decode()
    os.close(leader)
    assert p.returncode == 0 and out.splitlines()[3].startswith("-  ")
