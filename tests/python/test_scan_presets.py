"""phonalis-scan --preset / --preset-file / --list-presets: verdicts and exit statuses.

The executable is found as in helpers.py.
"""

import csv
import io
import json
import os
import signal
import subprocess

import numpy as np
import pytest
from helpers import FIGURE_OF, MARGIN, PRESETS, SCAN, needs_scan, preset_limit_cases, run, write

pytestmark = needs_scan

RATE = 48000
MINUS = "\u2212"

EBU = "EBU R 128 (2020), EBU Tech 3343 (2023)"


def scanned(*args):
    result = run("--json", *args)
    return result, json.loads(result.stdout) if result.stdout else None




@pytest.mark.parametrize(("preset", "figure", "limit", "side"), list(preset_limit_cases()),
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in preset_limit_cases()])
def test_each_limit_just_inside_and_just_outside(preset_base, preset, figure, limit, side):
    folder, samples, measured = preset_base
    for outside in (False, True):
        wanted = limit + side * (MARGIN if outside else -MARGIN)
        gain = wanted - measured[FIGURE_OF[figure]]
        path = write(folder / f"{preset}-{figure}-{outside}.wav".replace(" ", "_"), samples * 10 ** (gain / 20),
                     RATE, "DOUBLE")
        result, doc = scanned("--preset", preset, path)
        [entry] = doc["files"]
        assert entry[FIGURE_OF[figure]] == pytest.approx(wanted, abs=1e-6)
        about = [r for r in entry["verdict"]["reasons"] if r.startswith(figure + " ")]
        assert bool(about) == outside, entry["verdict"]
        assert entry["verdict"]["preset"] == preset
        if outside:
            assert not entry["verdict"]["pass"] and result.returncode == 4
            direction = "below" if side < 0 else "above"
            # one decimal would round the figure onto the limit: it is shown with two
            assert direction in about[0] and f"{figure} {MINUS}{abs(wanted):.2f} " in about[0]


def at(folder, name, samples, measured, key, value):
    """The base programme with a gain that puts `key` at `value`."""
    return write(folder / name, samples * 10 ** ((value - measured[key]) / 20), RATE, "DOUBLE")


def test_reason_texts(preset_base):
    folder, samples, measured = preset_base
    loud = at(folder, "loud.wav", samples, measured, "integrated_lufs", -19.2)
    hot = at(folder, "hot.wav", samples, measured, "true_peak_dbtp", -0.3)
    _, doc = scanned("--preset", "ebu-r128", loud, hot)
    assert doc["files"][0]["verdict"]["reasons"] == [
        f"integrated {MINUS}19.2 LUFS, 3.8 LU above the {MINUS}23.0 \u00b1 0.2 target"]
    assert doc["files"][1]["verdict"]["reasons"][-1] == f"true peak {MINUS}0.3 dBTP above {MINUS}1.0"


def house(folder, **limits):
    path = folder / "house.json"
    path.write_text(json.dumps({"name": "house", **limits}))
    return path


def test_a_figure_exactly_at_a_limit_passes(preset_base):
    folder, _, measured = preset_base
    path = folder / "base.wav"
    i, tp, s = measured["integrated_lufs"], measured["true_peak_dbtp"], measured["max_shortterm_lufs"]
    for limits, passes in [
        ({"integrated_lufs": i, "tolerance_lu": 0}, True),
        ({"integrated_lufs": i - 0.25, "tolerance_lu": i - (i - 0.25)}, True),
        ({"min_integrated_lufs": i, "max_integrated_lufs": i}, True),
        ({"max_true_peak_dbtp": tp, "max_shortterm_lufs": s, "max_momentary_lufs": measured["max_momentary_lufs"]},
         True),
        ({"max_true_peak_dbtp": np.nextafter(tp, -np.inf)}, False),
        ({"max_integrated_lufs": np.nextafter(i, -np.inf)}, False),
        ({"min_integrated_lufs": np.nextafter(i, np.inf)}, False),
        ({"max_momentary_lufs": np.nextafter(measured["max_momentary_lufs"], -np.inf)}, False),
    ]:
        result, doc = scanned("--preset-file", house(folder, **limits), path)
        assert doc["files"][0]["verdict"]["pass"] is passes, limits
        assert result.returncode == (0 if passes else 4)
        assert doc["preset"]["name"] == "house"


@pytest.mark.parametrize(
    ("content", "named"),
    [("{", "not valid JSON"), ("[]", "one JSON object"), ('{"integrated_lufs": -23, "tolerance_lu": 1}', '"name"'),
     ('{"name": "x", "integrated_lufs": -23, "tolerance_lu": 1, "max_peak": -1}', '"max_peak"'),
     ('{"name": "x", "integrated_lufs": "loud", "tolerance_lu": 1}', '"integrated_lufs" must be a number'),
     ('{"name": "x", "integrated_lufs": -23}', '"tolerance_lu"'), ('{"name": "x"}', "no limit"),
     ('{"name": "x", "integrated_lufs": -23, "tolerance_lu": 1, "max_integrated_lufs": -20}', "not both"),
     ('{"name": "x", "min_integrated_lufs": -10, "max_integrated_lufs": -20}', "above"),
     ('{"name": "x", "max_true_peak_dbtp": -1, "album_normalised": true}', "album_normalised"),
     ('{"name": "x", "max_integrated_lufs": -14, "album_loudest_track_lufs": -14}',
      '"album_loudest_track_lufs" needs "integrated_lufs"'),
     ('{"name": "x", "integrated_lufs": -16, "tolerance_lu": 1, "album_loudest_track_lufs": -14, '
      '"album_normalised": true}', 'give "album_normalised" or "album_loudest_track_lufs", not both'),
     ('{"name": "x", "max_true_peak_dbtp": -1, "source": 2}', '"source" must be a string')],
    ids=["syntax", "not-object", "no-name", "unknown-key", "not-number", "no-tolerance", "no-limit", "both",
         "empty-range", "album-without-integrated", "loudest-without-target", "two-album-rules", "source-type"],
)
def test_bad_preset_file_is_bad_usage(tmp_path, preset_base, content, named):
    preset = tmp_path / "house.json"
    preset.write_text(content)
    result = run("--preset-file", preset, preset_base[0] / "base.wav")
    assert result.returncode == 2
    assert named in result.stderr and "--preset-file" in result.stderr
    assert result.stdout == ""


def unreadable(tmp_path, kind):
    """A --preset-file argument that cannot be read as a preset, made in tmp_path."""
    path = tmp_path / "house.json"
    if kind == "folder":
        path.mkdir()
    elif kind == "too large":
        path.write_text(json.dumps({"name": "x", "max_true_peak_dbtp": -1, "description": "x" * 70000}))
    elif kind == "empty":
        path.write_text(" \n")
    elif kind == "no permission":
        path.write_text('{"name": "x", "max_true_peak_dbtp": -1}')
        path.chmod(0)
    elif kind.startswith("/dev/"):
        return kind
    return path


@pytest.mark.parametrize(("kind", "reason"), [
    ("missing", "no such file"), ("folder", "is a folder"), ("too large", "too large for a preset file (at most 64 KiB)"),
    ("empty", "empty file"), ("/dev/zero", "not a regular file"), ("/dev/urandom", "not a regular file"),
    ("/dev/null", "not a regular file"),
    pytest.param("no permission", "permission denied",
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")),
])
def test_unreadable_preset_file_is_bad_usage(tmp_path, preset_base, kind, reason):
    path = unreadable(tmp_path, kind)
    result = run("--preset-file", path, preset_base[0] / "base.wav")
    assert (result.returncode, result.stdout) == (2, ""), result.stderr
    assert f"--preset-file: {path}: {reason}" in result.stderr


def test_preset_file_from_a_pipe(preset_base):
    """Process substitution: the preset comes through a pipe, read to its end."""
    preset = json.dumps({"name": "piped", "max_true_peak_dbtp": -1})
    command = f"{SCAN} --json --preset-file <(printf '%s' '{preset}') {preset_base[0] / 'base.wav'}"
    result = subprocess.run(["bash", "-c", command], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout)["preset"]["name"] == "piped"
    endless = subprocess.run(["bash", "-c", f"{SCAN} --preset-file <(cat /dev/zero) {preset_base[0] / 'base.wav'}"],
                             capture_output=True, text=True, timeout=60)
    assert endless.returncode == 2 and "too large for a preset file" in endless.stderr


def test_unknown_preset_and_both_options_are_bad_usage(tmp_path, preset_base):
    result = run("--preset", "ebu-r129", preset_base[0] / "base.wav")
    assert result.returncode == 2 and '"ebu-r129"' in result.stderr and "ebu-r128" in result.stderr
    both = run("--preset", "ebu-r128", "--preset-file", house(tmp_path, max_true_peak_dbtp=-1), preset_base[0] / "base.wav")
    assert both.returncode == 2


def listed_presets():
    """--list-presets as {name: the text of its entry, lines joined}."""
    result = run("--list-presets")
    assert result.returncode == 0
    entries = {}
    for line in result.stdout.splitlines():
        if not line.startswith(" "):
            name = line.split()[0]
            entries[name] = line[len(name):].strip()
        else:
            entries[name] += " " + line.strip()
    assert all(len(line) <= 100 for line in result.stdout.splitlines())
    return entries


def test_list_presets_shows_every_preset_with_its_limits_and_source():
    entries = listed_presets()
    assert list(entries) == list(PRESETS)
    assert entries["ebu-r128"] == (f"EBU R 128 broadcast programmes integrated {MINUS}23.0 \u00b1 0.2 LUFS, "
                                   f"true peak at most {MINUS}1.0 dBTP source: {EBU}")
    assert f"max short-term at most {MINUS}18.0 LUFS" in entries["ebu-r128-s1"]
    assert "loudness range not judged" in entries["ebu-r128-s1"]
    assert f"integrated {MINUS}20.0 to {MINUS}16.0 LUFS" in entries["aes-td1004"]
    assert "superseded by AES TD1008" in entries["aes-td1004"]
    assert "whole mix" in entries["aes-td1008"] and entries["aes-td1008"].endswith("source: AES TD1008 (2021)")
    assert f"its loudest track at {MINUS}14.0 \u00b1 1.0" in entries["aes-td1008-music"]
    assert "this tool's" in entries["aes-td1008-music"]  # TD1008 sets a target, the tolerance is ours
    for name in ("atsc-a85", "aes-td1004", "aes-td1008", "aes-td1008-music", "apple-podcasts"):
        assert "not checked against the document" in entries[name], name


def test_json_names_the_preset_and_its_source(tmp_path, preset_base):
    path = preset_base[0] / "base.wav"
    _, doc = scanned("--preset", "ebu-r128", path)
    assert doc["preset"] == {"name": "ebu-r128", "description": "EBU R 128 broadcast programmes", "source": EBU,
                             "limits": f"integrated {MINUS}23.0 \u00b1 0.2 LUFS, true peak at most {MINUS}1.0 dBTP"}
    lines = [json.loads(x) for x in run("--ndjson", "--preset", "aes-td1008", path).stdout.splitlines()]
    assert lines[-1]["preset"]["source"] == "AES TD1008 (2021)"
    named = house(tmp_path, max_true_peak_dbtp=-1, source="house rules v3", description="our own")
    _, doc = scanned("--preset-file", named, path)
    assert (doc["preset"]["source"], doc["preset"]["description"]) == ("house rules v3", "our own")
    _, doc = scanned("--preset-file", house(tmp_path, max_true_peak_dbtp=-1), path)
    assert doc["preset"]["source"] == f"preset file {tmp_path / 'house.json'}"


def test_album_normalised_preset_judges_the_album(tmp_path, preset_base):
    folder, samples, measured = preset_base
    # Two tracks 6 dB apart whose album sits at -18 LUFS: each is outside -18 +- 1, the album inside.
    first = [write(folder / f"first-{n}.wav", samples * 10 ** (d / 20), RATE, "DOUBLE") for n, d in enumerate((-3, 3))]
    _, doc = scanned(*first)
    shift = -18.0 - doc["album"]["integrated_lufs"]
    tracks = [write(folder / f"track-{n}.wav", samples * 10 ** ((d + shift) / 20), RATE, "DOUBLE")
              for n, d in enumerate((-3, 3))]
    preset = house(tmp_path, integrated_lufs=-18, tolerance_lu=1, max_true_peak_dbtp=-1, album_normalised=True)
    result, doc = scanned("--preset-file", preset, *tracks)
    assert doc["album"]["integrated_lufs"] == pytest.approx(-18.0, abs=1e-6)
    assert all(abs(f["integrated_lufs"] + 18) > 1 for f in doc["files"])
    assert all(f["verdict"]["pass"] for f in doc["files"]) and doc["album"]["verdict"]["pass"]
    assert result.returncode == 0
    _, alone = scanned("--preset-file", preset, tracks[0])
    assert alone["files"][0]["verdict"]["reasons"][0].startswith("integrated ")


def test_music_album_by_its_loudest_track(preset_base):
    """aes-td1008-music: tracks 6 dB apart pass as an album whose loudest track is at -14 LUFS, though neither
    is at -16 +- 1; 3 dB louder, the album fails on its loudest track. Alone, a track is judged at -16 +- 1."""
    folder, samples, measured = preset_base
    def album(loudest):
        return [at(folder, f"music-{loudest}-{n}.wav", samples, measured, "integrated_lufs", loudest - drop)
                for n, drop in enumerate((0.0, 6.0))]
    result, doc = scanned("--preset", "aes-td1008-music", *album(-14.0))
    assert [f["integrated_lufs"] for f in doc["files"]] == pytest.approx([-14.0, -20.0], abs=1e-6)
    assert all(f["verdict"]["pass"] for f in doc["files"]), doc["files"]
    assert doc["album"]["verdict"] == {"preset": "aes-td1008-music", "pass": True, "reasons": []}
    assert result.returncode == 0
    result, doc = scanned("--preset", "aes-td1008-music", *album(-11.0))
    assert doc["album"]["verdict"]["reasons"][0].startswith(
        f"loudest track {MINUS}11.0 LUFS, 3.0 LU above the {MINUS}14.0 \u00b1 1.0 album target")
    assert result.returncode == 4
    house_music = house(folder, integrated_lufs=-16, tolerance_lu=1, max_true_peak_dbtp=-1,
                        album_loudest_track_lufs=-14)
    _, same = scanned("--preset-file", house_music, *album(-11.0))
    assert same["album"]["verdict"]["reasons"] == doc["album"]["verdict"]["reasons"]
    _, alone = scanned("--preset", "aes-td1008-music", album(-14.0)[0])
    assert alone["files"][0]["verdict"]["reasons"] == [
        f"integrated {MINUS}14.0 LUFS, 2.0 LU above the {MINUS}16.0 \u00b1 1.0 target"]


def test_without_an_album_the_files_are_judged_alone(tmp_path, preset_base):
    """Under a preset that judges the album's loudness, files are an album's tracks only when an album is
    measured: with one file measured of several, or after an interruption, each is judged alone (at -16 +- 1
    for aes-td1008-music), in every format, and the rows of the table and NDJSON say so too."""
    folder, samples, measured = preset_base
    quiet = at(folder, "alone-quiet.wav", samples, measured, "integrated_lufs", -20.0)
    loud = at(folder, "alone-loud.wav", samples, measured, "integrated_lufs", -14.0)
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"not audio" * 30)
    below = f"integrated {MINUS}20.0 LUFS, 4.0 LU below the {MINUS}16.0 \u00b1 1.0 target"
    above = f"integrated {MINUS}14.0 LUFS, 2.0 LU above the {MINUS}16.0 \u00b1 1.0 target"

    result, doc = scanned("--preset", "aes-td1008-music", quiet, broken)
    assert "album" not in doc
    assert doc["files"][0]["verdict"] == {"preset": "aes-td1008-music", "pass": False, "reasons": [below]}
    assert result.returncode == 1
    table = run("--preset", "aes-td1008-music", quiet, broken).stdout
    assert "FAIL" in table and f"  ! {below}" in table
    lines = [json.loads(x) for x in run("--ndjson", "--preset", "aes-td1008-music", quiet, broken).stdout.splitlines()]
    assert lines[0]["verdict"]["reasons"] == [below] and lines[-1]["all_passed"] is False
    # With the album, the same files are its tracks: their loudness is the album's to judge.
    _, doc = scanned("--preset", "aes-td1008-music", loud, quiet)
    assert [f["verdict"]["reasons"] for f in doc["files"]] == [[], []] and "album" in doc

    # Interrupted while standard input sends half a file: two files measured, no album.
    whole = loud.read_bytes()
    with subprocess.Popen([str(SCAN), "-q", "-j", "1", "--json", "--preset", "aes-td1008-music", str(loud),
                           str(quiet), "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as scan:
        scan.stdin.write(whole[: len(whole) // 2])
        scan.stdin.flush()
        scan.send_signal(signal.SIGINT)
        out = scan.stdout.read()
        scan.wait(timeout=30)
    assert scan.returncode == 130
    doc = json.loads(out)
    assert doc["interrupted"] is True and "album" not in doc
    assert [f["verdict"]["reasons"] for f in doc["files"]] == [[above], [below]]


def test_verdicts_in_table_csv_and_ndjson(preset_base):
    folder, samples, measured = preset_base
    good = at(folder, "good.wav", samples, measured, "integrated_lufs", -23.0)
    bad = at(folder, "quiet.wav", samples, measured, "integrated_lufs", -26.0)
    table = run("--preset", "ebu-r128-live", good, bad)
    rows = {line.split()[0]: line for line in table.stdout.splitlines() if line.startswith(str(folder))}
    assert rows[str(good)].endswith("pass") and rows[str(bad)].endswith("FAIL")
    assert "  ! integrated " in table.stdout
    records = list(csv.DictReader(io.StringIO(run("--csv", "--preset", "ebu-r128-live", good, bad).stdout)))
    assert [r["verdict"] for r in records] == ["pass", "fail", "fail"]
    assert records[0]["verdict_reasons"] == "" and records[1]["verdict_reasons"].startswith("integrated ")
    lines = [json.loads(x) for x in run("--ndjson", "--preset", "ebu-r128-live", good, bad).stdout.splitlines()]
    assert [x.get("verdict", {}).get("pass") for x in lines] == [True, False, False, None]
    assert lines[-1]["all_passed"] is False


def test_exit_statuses(tmp_path, preset_base):
    folder, samples, measured = preset_base
    good = at(folder, "ok.wav", samples, measured, "integrated_lufs", -23.0)
    failing = at(folder, "failing.wav", samples, measured, "integrated_lufs", -26.0)
    broken = tmp_path / "broken.wav"
    broken.write_bytes(b"not audio" * 30)
    assert run("--preset", "ebu-r128-live", good).returncode == 0
    assert run("--preset", "ebu-r128-live", good, failing).returncode == 4
    assert run("--preset", "ebu-r128-live", good, failing, broken).returncode == 1  # not measured comes first
    assert run(good, failing).returncode == 0  # no preset, no verdict
    with open("/dev/full", "wb") as full:
        assert subprocess.run([str(SCAN), "--preset", "ebu-r128-live", str(failing)], stdout=full,
                              stderr=subprocess.PIPE, timeout=60).returncode == 3


def test_merged_states_cannot_prove_a_short_term_limit(tmp_path, preset_base):
    folder, _, _ = preset_base
    run("--save-state", tmp_path / "s", folder / "base.wav")
    result, doc = scanned("--merge", "--preset", "ebu-r128-s1", tmp_path / "s" / "base.wav.phst")
    assert "max short-term not known (not kept in a saved state)" in doc["files"][0]["verdict"]["reasons"]
    assert result.returncode == 4
