"""phonalis.presets(), Preset, check() and check_album(): the library's verdicts equal the scanner's.

The figures at, just inside and just outside each limit of every built-in preset are those of
test_scan_presets.py: the same programme gained so that one figure lands 0.01 inside or outside
its limit. The scanner is found as in helpers.py.
"""

import json
import pickle
import re

import numpy as np
import pytest
from helpers import FIGURE_OF, MARGIN, PRESETS, needs_scan, preset_limit_cases, run, write

from tones import RATE

import phonalis

def scanned(*args):
    result = run("--json", *args)
    return json.loads(result.stdout)


def verdict_of(entry):
    return phonalis.Verdict(entry["verdict"]["preset"], entry["verdict"]["pass"], tuple(entry["verdict"]["reasons"]))


@pytest.fixture(scope="module")
def edge_files(preset_base):
    """For every preset, the files of its limits just inside and just outside them."""
    folder, samples, measured = preset_base
    files = {}
    for preset, figure, limit, side in preset_limit_cases():
        for outside in (False, True):
            wanted = limit + side * (MARGIN if outside else -MARGIN)
            gain = wanted - measured[FIGURE_OF[figure]]
            name = f"edge-{preset}-{figure}-{limit}-{outside}.wav".replace(" ", "_")
            files.setdefault(preset, []).append(
                str(write(folder / name, samples * 10 ** (gain / 20), RATE, "DOUBLE")))
    return files


@needs_scan
@pytest.mark.parametrize("preset", list(PRESETS))
def test_check_equals_the_scanner_at_each_edge(edge_files, preset):
    """Each file alone, and all of a preset's files as one album: files as tracks, and the album."""
    paths = edge_files[preset]
    results, album = phonalis.measure_files(paths)
    for path, result in zip(paths, results):
        [alone] = scanned("--preset", preset, path)["files"]
        assert phonalis.check(result, preset) == verdict_of(alone), path
    doc = scanned("--preset", preset, *paths)
    for result, entry in zip(results, doc["files"]):
        assert phonalis.check(result, phonalis.Preset.named(preset), album) == verdict_of(entry)
    assert phonalis.check_album(album, results, preset) == verdict_of(doc["album"])
    assert not any(phonalis.check(r, preset).passed for r in results[1::2])  # each just outside a limit


@needs_scan
def test_check_equals_the_scanner_on_house_presets_at_the_figure_itself(tmp_path, preset_base):
    folder, _, measured = preset_base
    path = str(folder / "base.wav")
    [result], _ = phonalis.measure_files([path])
    i, tp = measured["integrated_lufs"], measured["true_peak_dbtp"]
    for limits in [{"integrated_lufs": i, "tolerance_lu": 0}, {"min_integrated_lufs": i, "max_integrated_lufs": i},
                   {"max_true_peak_dbtp": tp}, {"max_true_peak_dbtp": float(np.nextafter(tp, -np.inf))},
                   {"max_loudness_range_lu": measured["loudness_range_lu"]},
                   {"min_loudness_range_lu": float(np.nextafter(measured["loudness_range_lu"], np.inf))}]:
        file = tmp_path / "house.json"
        file.write_text(json.dumps({"name": "house", **limits}))
        [entry] = scanned("--preset-file", file, path)["files"]
        for preset in (phonalis.Preset.from_file(file), phonalis.Preset(name="house", **limits),
                       phonalis.Preset.from_dict({"name": "house", **limits})):
            assert phonalis.check(result, preset) == verdict_of(entry), limits
        assert phonalis.check(result.as_dict(), phonalis.Preset.from_file(file)) == verdict_of(entry)


@needs_scan
def test_presets_are_the_scanners():
    listing = run("--list-presets").stdout
    names = [line.split()[0] for line in listing.splitlines() if not line.startswith(" ")]
    assert [p.name for p in phonalis.presets()] == names
    for p in phonalis.presets():
        assert p.limits.split(",")[0] in " ".join(listing.split()), p.name
    ebu = phonalis.Preset.named("ebu-r128")
    assert (ebu.integrated_lufs, ebu.tolerance_lu, ebu.max_true_peak_dbtp, ebu.album_rule) == (-23.0, 0.2, -1.0,
                                                                                            "each_file")
    assert ebu.source == "EBU R 128 (2020), EBU Tech 3343 (2023)"
    music = phonalis.Preset.named("aes-td1008-music")
    assert (music.album_rule, music.album_loudest_track_lufs) == ("loudest_track", -14.0)


def test_presets_round_trip_and_pickle(tmp_path):
    for preset in phonalis.presets():
        assert phonalis.Preset.from_dict(preset.as_dict()) == preset
        assert pickle.loads(pickle.dumps(preset)) == preset
    house = phonalis.Preset("house", integrated_lufs=-24, tolerance_lu=1, max_true_peak_dbtp=-2,
                            max_loudness_range_lu=18, description=None)
    assert house.as_dict() == {"name": "house", "source": "preset given from Python", "integrated_lufs": -24.0,
                               "tolerance_lu": 1.0, "max_true_peak_dbtp": -2.0, "max_loudness_range_lu": 18.0}
    assert house.limits == ("integrated \u221224.0 \u00b1 1.0 LUFS, true peak at most \u22122.0 dBTP, loudness "
                            "range at most 18.0 LU")
    assert house != phonalis.Preset.named("ebu-r128") and house != "house"
    file = tmp_path / "house.json"
    file.write_text(json.dumps(house.as_dict()))
    assert phonalis.Preset.from_file(file) == house


@pytest.mark.parametrize(("fields", "message"), [
    ({"name": "x", "integrated_lufs": float("nan"), "tolerance_lu": 1}, 'preset: "integrated_lufs" must be a number'),
    ({"name": "x", "max_true_peak_dbtp": "-1"}, 'preset: "max_true_peak_dbtp" must be a number'),
    ({"name": "x", "max_peak": -1}, 'preset: unknown key "max_peak"'),
    ({"name": "x"}, "preset: no limit given"),
    ({"name": "x", "integrated_lufs": -23}, 'preset: "integrated_lufs" needs "tolerance_lu", 0 or more'),
    ({"name": "", "max_true_peak_dbtp": -1}, 'preset: "name" must be a non-empty string'),
    ({"name": "x", "max_true_peak_dbtp": object()}, 'preset: "max_true_peak_dbtp" must be a number'),
])
def test_bad_presets_are_value_errors_naming_the_key(fields, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        phonalis.Preset.from_dict(fields)


def test_preset_files_that_cannot_be_read(tmp_path):
    for path, reason in [(tmp_path / "none.json", "no such file"), (tmp_path, "is a folder"),
                         ("/dev/zero", "not a regular file")]:
        with pytest.raises(ValueError, match=f"^{re.escape(str(path))}: {reason}$"):
            phonalis.Preset.from_file(path)


def test_check_arguments():
    measured = phonalis.measure(0.1 * np.random.default_rng(3).standard_normal((48000 * 3, 2)), 48000)
    with pytest.raises(ValueError, match='^unknown preset "ebu-r129"; known: ebu-r128, '):
        phonalis.check(measured, "ebu-r129")
    with pytest.raises(TypeError):
        phonalis.check(measured, 128)
    with pytest.raises(TypeError):
        phonalis.check([1.0], "ebu-r128")
    with pytest.raises(ValueError, match="^measurement was not measured: no such file$"):
        phonalis.check({"file": "a.wav", "error": "no such file"}, "ebu-r128")
    verdict = phonalis.check(measured, "ebu-r128")
    assert verdict.preset == "ebu-r128" and not verdict.passed and verdict.reasons[0].startswith("integrated ")
    assert phonalis.check({"integrated_lufs": -23.0, "true_peak_dbtp": -1.0}, "ebu-r128") == ("ebu-r128", True, ())
    # A figure that is not in the mapping is not known.
    assert phonalis.check({"integrated_lufs": -23.0}, "ebu-r128").reasons == (
        "true peak not measured (--no-true-peak)",)
