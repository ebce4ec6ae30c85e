"""phonalis-scan --save-state DIR and --merge STATE...: albums from saved measurement states.

The executable is found as in helpers.py.
"""

import json

import pytest
from helpers import needs_scan, programme, run, scan_json, write

pytestmark = needs_scan

# What a state holds; the maxima of momentary and short-term loudness it does not.
STATE_FIGURES = ["integrated_lufs", "loudness_range_lu", "range_low_lufs", "range_high_lufs", "sample_peak_dbfs",
                 "true_peak_dbtp", "duration_s", "relative_gate_lufs"]
MAXIMA = ["max_momentary_lufs", "max_shortterm_lufs"]


@pytest.fixture
def inputs(tmp_path):
    """Different rates, channel counts and encodings, loud and quiet, so that the album gate matters."""
    folder = tmp_path / "audio"
    folder.mkdir()
    return [
        write(folder / "loud.wav", programme(31, 6.0, 48000, 2), 48000, "FLOAT"),
        write(folder / "quiet.flac", 0.05 * programme(32, 8.0, 44100, 2), 44100, "PCM_24"),
        write(folder / "mono.wav", 0.5 * programme(33, 4.5, 32000, 1), 32000, "PCM_16"),
        write(folder / "surround.wav", 0.3 * programme(34, 5.0, 48000, 6), 48000, "FLOAT"),
    ]


def figures(entry, keys=STATE_FIGURES):
    return {k: entry[k] for k in keys}


# The album of merged states pools their blocks as one list, the direct album sums each file's
# blocks first (the multi-meter functions): the integrated loudness and the relative gate can
# differ in the last bits of the sums; the merged states are held to 1e-9 LU of the multi-meter
# functions. Everything else is the same to the last bit.
POOLED_SUMS = {"integrated_lufs", "relative_gate_lufs"}


def assert_same_album(got, want):
    for key in STATE_FIGURES:
        if key in POOLED_SUMS and want[key] is not None:
            assert got[key] == pytest.approx(want[key], rel=0, abs=1e-9), key
        else:
            assert got[key] == want[key], key


def merged(*states, args=()):
    return scan_json(*args, "--merge", *states)


@pytest.mark.parametrize("extra", [[], ["--no-true-peak"]], ids=["true-peak", "no-true-peak"])
def test_merged_album_equals_the_direct_album(tmp_path, inputs, extra):
    direct = scan_json("--channels", *extra, "--save-state", tmp_path / "states", *inputs)
    states = [tmp_path / "states" / f"{p.name}.phst" for p in inputs]
    assert sorted(p.name for p in (tmp_path / "states").iterdir()) == sorted(p.name for p in states)
    doc = merged(*states, args=["--channels"])

    assert doc["album"]["files"] == direct["album"]["files"] == len(inputs)
    assert_same_album(doc["album"], direct["album"])
    assert all(doc["album"][k] is None for k in MAXIMA)
    for saved, measured in zip(doc["files"], direct["files"]):
        assert figures(saved) == figures(measured)
        assert all(saved[k] is None for k in MAXIMA)
        assert (saved["sample_rate"], saved["channels"], saved["frames"]) == (
            measured["sample_rate"], measured["channels"], measured["frames"])
        assert [(c["sample_peak_dbfs"], c["true_peak_dbtp"]) for c in saved["channel_peaks"]] == [
            (c["sample_peak_dbfs"], c["true_peak_dbtp"]) for c in measured["channel_peaks"]]
    if extra:
        assert doc["album"]["true_peak_dbtp"] is None


def test_incremental_album_from_two_scans(tmp_path, inputs):
    states = tmp_path / "states"
    run("--save-state", states, *inputs[:2])
    run("--save-state", states, *inputs[2:])  # a later scan into the same folder
    doc = merged(*sorted(states.iterdir(), key=lambda p: [i.name for i in inputs].index(p.name[:-5])))
    assert_same_album(doc["album"], scan_json(*inputs)["album"])


def test_merge_reports_the_table_and_csv_too(tmp_path, inputs):
    run("--save-state", tmp_path / "s", *inputs[:2])
    states = [tmp_path / "s" / f"{p.name}.phst" for p in inputs[:2]]
    table = run("--merge", *states)
    assert table.returncode == 0
    album_row = next(line for line in table.stdout.splitlines() if line.startswith("Album (2 files)"))
    assert album_row.split()[7:9] == ["-", "-"]  # Max M and Max S are not in a state
    rows = run("--csv", "--merge", *states).stdout.splitlines()
    assert [r.split(",")[0] for r in rows[1:]] == ["file", "file", "album"]


def test_bad_states_are_file_errors(tmp_path, inputs):
    run("--save-state", tmp_path / "s", *inputs[:2])
    good = [tmp_path / "s" / f"{p.name}.phst" for p in inputs[:2]]
    truncated = tmp_path / "truncated.phst"
    truncated.write_bytes(good[0].read_bytes()[:-7])
    flipped = tmp_path / "flipped.phst"
    data = bytearray(good[0].read_bytes())
    data[60] ^= 0x10
    flipped.write_bytes(bytes(data))
    audio = inputs[0]  # not a state at all
    result = run("--json", "--merge", good[0], truncated, flipped, audio, tmp_path / "missing.phst", good[1])
    assert result.returncode == 1
    doc = json.loads(result.stdout)
    errors = [f.get("error") for f in doc["files"]]
    assert errors[0] is None and errors[5] is None
    assert all(e.startswith("measurement state: ") for e in errors[1:4]), errors
    assert errors[4]
    assert doc["album"]["files"] == 2  # the two good ones
    assert len([line for line in result.stderr.splitlines() if line.startswith("phonalis-scan: ")]) == 4


def test_devices_are_refused_not_read_without_end(tmp_path, inputs):
    run("--save-state", tmp_path / "s", inputs[0])
    result = run("--json", "--merge", tmp_path / "s" / f"{inputs[0].name}.phst", "/dev/zero", "/dev/urandom")
    assert result.returncode == 1
    assert [f.get("error") for f in json.loads(result.stdout)["files"]] == [
        None, "not a regular file", "not a regular file"]


def test_failed_inputs_leave_no_state(tmp_path, inputs):
    broken = tmp_path / "audio" / "broken.wav"
    broken.write_bytes(b"not audio" * 50)
    result = run("--save-state", tmp_path / "s", inputs[0], broken)
    assert result.returncode == 1
    assert [p.name for p in (tmp_path / "s").iterdir()] == ["loud.wav.phst"]


@pytest.mark.parametrize(
    "args",
    [["--merge", "--plot", "x.svg"], ["--merge", "--save-state", "s"], ["--merge", "--layout", "5.1"],
     ["--merge", "--dual-mono"]],
    ids=["plot", "save-state", "layout", "dual-mono"],
)
def test_merge_excludes_what_needs_audio(tmp_path, args):
    result = run(*args, tmp_path / "a.phst")
    assert result.returncode == 2
    assert "Usage: phonalis-scan [OPTIONS] FILE..." in result.stderr


def test_states_of_two_inputs_with_one_name_clash(tmp_path, inputs):
    other = tmp_path / "other"
    other.mkdir()
    twin = write(other / "loud.wav", programme(35, 2.0, 48000, 2), 48000, "FLOAT")
    result = run("--save-state", tmp_path / "s", inputs[0], twin)
    assert result.returncode == 2
    assert "loud.wav.phst" in result.stderr
    assert not any((tmp_path / "s").iterdir())


def test_state_never_overwrites_an_input(tmp_path, inputs):
    state_name = tmp_path / "audio" / "loud.wav.phst"
    state_name.write_bytes(b"precious")
    result = run("--save-state", tmp_path / "audio", inputs[0], state_name)
    assert result.returncode == 2
    assert state_name.read_bytes() == b"precious"


def test_unusable_state_folder_is_an_output_failure(tmp_path, inputs):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    result = run("--save-state", blocker, inputs[0])
    assert result.returncode == 3
    assert result.stdout == ""
    assert "--save-state" in result.stderr


def test_a_state_is_replaced_only_by_the_state_of_its_own_input(tmp_path):
    states = tmp_path / "states"
    (tmp_path / "d1").mkdir()
    (tmp_path / "d2").mkdir()
    first = write(tmp_path / "d1" / "t.wav", programme(41, 3.0, 48000, 2), 48000, "PCM_16")
    second = write(tmp_path / "d2" / "t.wav", 0.2 * programme(42, 3.0, 48000, 2), 48000, "PCM_16")
    state = states / "t.wav.phst"
    assert run("--save-state", states, first).returncode == 0  # today
    kept = state.read_bytes()
    refused = run("--save-state", states, second)  # tomorrow: another disc, the same name
    assert refused.returncode == 2
    assert f"--save-state: {state} holds the state of another input, {first} (--force replaces it)" in refused.stderr
    assert state.read_bytes() == kept
    # The same input (also by another path to it) replaces its own state; --force another's.
    assert run("--save-state", states, tmp_path / "d1" / ".." / "d1" / "t.wav").returncode == 0
    assert run("--force", "--save-state", states, second).returncode == 0
    assert merged(state)["files"][0]["integrated_lufs"] == scan_json(second)["files"][0]["integrated_lufs"]

    # A state written before states recorded their input (no origin section) still merges, and is
    # replaced only with --force, since nothing says whose it is.
    length = int.from_bytes(kept[8:16], "little")
    assert length < len(kept)
    state.write_bytes(kept[:length])
    assert merged(state)["files"][0]["integrated_lufs"] == scan_json(first)["files"][0]["integrated_lufs"]
    unknown = run("--save-state", states, first)
    assert unknown.returncode == 2 and "does not say which input it came from" in unknown.stderr


def test_a_merged_state_of_two_rates_shows_its_duration_as_unknown(tmp_path, inputs):
    phonalis = pytest.importorskip("phonalis")
    run("--save-state", tmp_path / "s", inputs[0], inputs[1])  # 48 and 44.1 kHz
    states = [phonalis.MeterState.from_bytes((tmp_path / "s" / f"{p.name}.phst").read_bytes()) for p in inputs[:2]]
    both = tmp_path / "both.phst"
    both.write_bytes(phonalis.merge_states(states).to_bytes())
    table = run("--merge", both)
    assert table.returncode == 0, table.stderr
    [row] = [line for line in table.stdout.splitlines() if line.startswith(str(both))]
    assert row.split()[-1] == "-"
