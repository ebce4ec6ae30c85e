"""phonalis-scan --preset / --preset-file / --list-presets: verdicts and exit statuses.

The executable is found as in test_scan.py.
"""

import csv
import io
import json
import subprocess

import numpy as np
import pytest
from test_scan import SCAN, programme, run, write

pytestmark = pytest.mark.skipif(not SCAN.is_file(), reason=f"phonalis-scan not built ({SCAN})")

RATE = 48000
MINUS = "\u2212"

# Each built-in preset's limits: (integrated bounds, max true peak, max short-term).
PRESETS = {
    "ebu-r128": ((-23.5, -22.5), -1.0, None),
    "ebu-r128-live": ((-24.0, -22.0), -1.0, None),
    "ebu-r128-s1": ((-23.5, -22.5), -1.0, -18.0),
    "atsc-a85": ((-26.0, -22.0), -2.0, None),
    "aes-td1004": ((-20.0, -16.0), -1.0, None),
    "aes-td1008": ((-19.0, -17.0), -1.0, None),
    "apple-podcasts": ((-17.0, -15.0), -1.0, None),
    "streaming": ((-15.0, -13.0), -1.0, None),
}
FIGURE_OF = {"integrated": "integrated_lufs", "true peak": "true_peak_dbtp", "max short-term": "max_shortterm_lufs"}
MARGIN = 0.01  # LU or dB inside or outside a limit


def scanned(*args):
    result = run("--json", *args)
    return result, json.loads(result.stdout) if result.stdout else None


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    """A level-stepped noise programme in float64, so that a gain moves every figure by exactly that many dB."""
    folder = tmp_path_factory.mktemp("presets")
    samples = 0.2 * programme(50, 6.0, RATE, 2)
    path = write(folder / "base.wav", samples, RATE, "DOUBLE")
    _, doc = scanned(path)
    return folder, samples, doc["files"][0]


def cases():
    for name, ((low, high), peak, shortterm) in PRESETS.items():
        for bound, side in ((low, -1), (high, +1)):
            yield name, "integrated", bound, side
        yield name, "true peak", peak, +1
        if shortterm is not None:
            yield name, "max short-term", shortterm, +1


@pytest.mark.parametrize(("preset", "figure", "limit", "side"), list(cases()),
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in cases()])
def test_each_limit_just_inside_and_just_outside(base, preset, figure, limit, side):
    folder, samples, measured = base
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
            assert direction in about[0] and f"{abs(limit):.1f}" in about[0]


def at(folder, name, samples, measured, key, value):
    """The base programme with a gain that puts `key` at `value`."""
    return write(folder / name, samples * 10 ** ((value - measured[key]) / 20), RATE, "DOUBLE")


def test_reason_texts(base):
    folder, samples, measured = base
    loud = at(folder, "loud.wav", samples, measured, "integrated_lufs", -19.2)
    hot = at(folder, "hot.wav", samples, measured, "true_peak_dbtp", -0.3)
    _, doc = scanned("--preset", "ebu-r128", loud, hot)
    assert doc["files"][0]["verdict"]["reasons"] == [
        f"integrated {MINUS}19.2 LUFS, 3.8 LU above the {MINUS}23.0 \u00b1 0.5 target"]
    assert doc["files"][1]["verdict"]["reasons"][-1] == f"true peak {MINUS}0.3 dBTP above {MINUS}1.0"


def house(folder, **limits):
    path = folder / "house.json"
    path.write_text(json.dumps({"name": "house", **limits}))
    return path


def test_a_figure_exactly_at_a_limit_passes(base):
    folder, _, measured = base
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
     ('{"name": "x", "max_true_peak_dbtp": -1, "album_normalised": true}', "album_normalised")],
    ids=["syntax", "not-object", "no-name", "unknown-key", "not-number", "no-tolerance", "no-limit", "both",
         "empty-range", "album-without-integrated"],
)
def test_bad_preset_file_is_bad_usage(tmp_path, base, content, named):
    preset = tmp_path / "house.json"
    preset.write_text(content)
    result = run("--preset-file", preset, base[0] / "base.wav")
    assert result.returncode == 2
    assert named in result.stderr and "--preset-file" in result.stderr
    assert result.stdout == ""


def test_unknown_preset_and_both_options_are_bad_usage(tmp_path, base):
    result = run("--preset", "ebu-r129", base[0] / "base.wav")
    assert result.returncode == 2 and '"ebu-r129"' in result.stderr and "ebu-r128" in result.stderr
    both = run("--preset", "ebu-r128", "--preset-file", house(tmp_path, max_true_peak_dbtp=-1), base[0] / "base.wav")
    assert both.returncode == 2


def test_list_presets_shows_every_preset_with_its_limits():
    result = run("--list-presets")
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert [line.split()[0] for line in lines[::2]] == list(PRESETS)
    assert f"integrated {MINUS}23.0 \u00b1 0.5 LUFS, true peak at most {MINUS}1.0 dBTP" in lines[1]
    assert f"max short-term at most {MINUS}18.0 LUFS" in lines[5]
    assert f"integrated {MINUS}20.0 to {MINUS}16.0 LUFS" in lines[9]


def test_album_normalised_preset_judges_the_album(base):
    folder, samples, measured = base
    # Two tracks 6 dB apart whose album sits at -18 LUFS: each is outside -18 +- 1, the album inside.
    first = [write(folder / f"first-{n}.wav", samples * 10 ** (d / 20), RATE, "DOUBLE") for n, d in enumerate((-3, 3))]
    _, doc = scanned(*first)
    shift = -18.0 - doc["album"]["integrated_lufs"]
    tracks = [write(folder / f"track-{n}.wav", samples * 10 ** ((d + shift) / 20), RATE, "DOUBLE")
              for n, d in enumerate((-3, 3))]
    result, doc = scanned("--preset", "aes-td1008", *tracks)
    assert doc["album"]["integrated_lufs"] == pytest.approx(-18.0, abs=1e-6)
    assert all(abs(f["integrated_lufs"] + 18) > 1 for f in doc["files"])
    assert all(f["verdict"]["pass"] for f in doc["files"]) and doc["album"]["verdict"]["pass"]
    assert result.returncode == 0
    _, alone = scanned("--preset", "aes-td1008", tracks[0])
    assert alone["files"][0]["verdict"]["reasons"][0].startswith("integrated ")


def test_verdicts_in_table_csv_and_ndjson(base):
    folder, samples, measured = base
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


def test_exit_statuses(tmp_path, base):
    folder, samples, measured = base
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


def test_merged_states_cannot_prove_a_short_term_limit(tmp_path, base):
    folder, _, _ = base
    run("--save-state", tmp_path / "s", folder / "base.wav")
    result, doc = scanned("--merge", "--preset", "ebu-r128-s1", tmp_path / "s" / "base.wav.phst")
    assert "max short-term not known (not kept in a saved state)" in doc["files"][0]["verdict"]["reasons"]
    assert result.returncode == 4
