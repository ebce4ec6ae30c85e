"""phonalis-scan's channel weights (file masks, --layout, --dual-mono), its maxima over every
window position (EBU Tech 3341 case 13) and the relative gate in JSON and CSV.

The executable and the reference meter are found as in test_scan.py.
"""

import csv
import io
import json
import math

import numpy as np
import pytest
from test_scan import SCAN, needs_reference, programme, reference, run, scan_json, write, write_raw_wav

pytestmark = pytest.mark.skipif(not SCAN.is_file(), reason=f"phonalis-scan not built ({SCAN})")

RATE = 48000
SURROUND_WEIGHT_LU = 10 * math.log10(1.41)  # 1.49 LU
DUAL_MONO_LU = 10 * math.log10(2.0)  # 3.01 LU

# WAVE_FORMAT_EXTENSIBLE 7.1: FL FR FC LFE BL BR SL SR, backs before sides.
MASK_7_1 = 0x63F
# The same loudspeakers with the backs labelled as 5.1 surrounds (weight 1.41), as a mapping
# that gives every surround pair 1.41 would read them.
BACKS_AS_SURROUNDS = "M+030,M-030,M+000,LFE1,M+110,M-110,M+090,M-090"


def pcm16(samples):
    return (np.clip(samples, -1.0, 1.0) * 32767).astype(np.int16)


def only_in(channels, total, seconds=4.0, seed=20):
    """Noise in the listed channels of `total`, silence elsewhere."""
    samples = np.zeros((int(seconds * RATE), total))
    samples[:, channels] = programme(seed, seconds, RATE, len(channels))
    return samples


def integrated(*args):
    [entry] = scan_json(*args)["files"]
    return entry["integrated_lufs"]


@pytest.mark.parametrize(
    ("channels", "below"),
    [([4, 5], SURROUND_WEIGHT_LU), ([6, 7], 0.0), ([0, 1, 2], 0.0)],
    ids=["backs-1.0", "sides-1.41", "fronts"],
)
def test_7_1_mask_weighs_sides_not_backs(tmp_path, channels, below):
    path = write_raw_wav(tmp_path / "7.1.wav", pcm16(only_in(channels, 8)), RATE, mask=MASK_7_1)
    from_mask = integrated(path)
    as_surrounds = integrated("--layout", BACKS_AS_SURROUNDS, path)
    assert as_surrounds - from_mask == pytest.approx(below, abs=1e-9)
    assert integrated("--layout", "7.1", path) == from_mask


def test_7_1_mask_labels_and_leaves_out_the_lfe(tmp_path):
    lfe_only = write_raw_wav(tmp_path / "lfe.wav", pcm16(only_in([3], 8)), RATE, mask=MASK_7_1)
    [entry] = scan_json("--channels", lfe_only)["files"]
    assert [c["label"] for c in entry["channel_peaks"]] == ["L", "R", "C", "LFE", "Lrs", "Rrs", "Lss", "Rss"]
    assert entry["integrated_lufs"] is None  # the LFE is not measured
    assert entry["channel_peaks"][3]["sample_peak_dbfs"] is not None


@needs_reference
@pytest.mark.parametrize(
    ("mask", "roles"),
    [(0x3, "-"), (0x1 | 0x2 | 0x4 | 0x8, "1,2,3,0"), (0x1 | 0x2 | 0x10 | 0x20, "1,2,4,5")],
    ids=["too-few-bits-defaults", "front-and-lfe", "front-and-backs-as-surrounds"],
)
def test_quad_masks(tmp_path, mask, roles):
    # A mask naming fewer positions than the file has channels is not usable: the meter's
    # defaults for four channels (L R Ls Rs) stay.
    path = write_raw_wav(tmp_path / "quad.wav", pcm16(programme(4, 5.0, RATE, 4)), RATE, mask=mask)
    [ref] = reference(tmp_path, [(path, roles)])["files"]
    assert integrated(path) == ref["integrated_lufs"]


@needs_reference
@pytest.mark.parametrize(
    ("layout", "roles", "labels"),
    [
        ("4+5+0", "1,2,3,0,4,5,1,2,1,2", ["L", "R", "C", "LFE", "Ls", "Rs", "Ltf", "Rtf", "Ltr", "Rtr"]),
        ("M+030, M-030, M+000, LFE1, M+110, M-110, U+030, U-030, U+110, U-110", "1,2,3,0,4,5,1,2,1,2", None),
        ("LFE1,M+000,M+090,M-090,M+135,M-135,U+045,U-045,M+030,M-030", "0,3,4,5,1,2,1,2,1,2",
         ["LFE", "C", "Lss", "Rss", "Lrs", "Rrs", "Ltf", "Rtf", "L", "R"]),
    ],
    ids=["name", "labels-with-spaces", "labels-in-another-order"],
)
def test_layout_overrides_the_file(tmp_path, layout, roles, labels):
    # Ten channels: without a mask the meter's defaults would leave the last four out.
    path = write(tmp_path / "ten.wav", programme(8, 5.0, RATE, 10), RATE, "FLOAT")
    [entry] = scan_json("--channels", "--layout", layout, path)["files"]
    [ref, default] = reference(tmp_path, [(path, roles), (path, "-")])["files"]
    assert entry["integrated_lufs"] == ref["integrated_lufs"] != default["integrated_lufs"]
    assert entry["max_momentary_lufs"] == pytest.approx(ref["max_momentary_lufs"], rel=1e-9)
    if labels:
        assert [c["label"] for c in entry["channel_peaks"]] == labels


def test_layout_overrides_a_mask(tmp_path):
    samples = pcm16(only_in([4, 5], 8))
    masked = write_raw_wav(tmp_path / "masked.wav", samples, RATE, mask=MASK_7_1)
    plain = write_raw_wav(tmp_path / "plain.wav", samples, RATE)
    assert integrated("--layout", "7.1", plain) == integrated(masked)
    assert integrated("--layout", BACKS_AS_SURROUNDS, masked) == integrated("--layout", BACKS_AS_SURROUNDS, plain)


@pytest.mark.parametrize(
    ("args", "named"),
    [(["--layout", "7.2"], '"7.2"'), (["--layout", "M+030,M-031"], '"M-031"'),
     (["--layout", "M+030,M+030"], '"M+030"'), (["--layout", "5.1", "--dual-mono"], "--dual-mono"),
     (["--layout"], "--layout")],
    ids=["unknown-name", "unknown-label", "label-twice", "with-dual-mono", "no-value"],
)
def test_bad_layout_is_bad_usage(tmp_path, args, named):
    path = write(tmp_path / "in.wav", programme(9, 1.0, RATE, 2), RATE, "FLOAT")
    result = run(*args, path) if args != ["--layout"] else run(path, *args)
    assert result.returncode == 2
    assert result.stdout == ""
    assert named in result.stderr
    assert "Usage: phonalis-scan [OPTIONS] FILE..." in result.stderr


@pytest.mark.parametrize(
    ("args", "channels", "fitting", "message"),
    [(["--layout", "5.1"], 2, 6, "--layout 5.1 has 6 channels, the file 2 channels"),
     (["--layout", "M+030,M-030"], 1, 2, "--layout M+030,M-030 has 2 channels, the file 1 channel"),
     (["--dual-mono"], 2, 1, "--dual-mono is for mono files; this one has 2 channels")],
    ids=["name", "labels", "dual-mono"],
)
def test_layout_that_does_not_fit_is_a_file_error(tmp_path, args, channels, fitting, message):
    misfit = write(tmp_path / "misfit.wav", programme(10, 2.0, RATE, channels), RATE, "FLOAT")
    fits = write(tmp_path / "fits.wav", programme(11, 2.0, RATE, fitting), RATE, "FLOAT")
    result = run("--json", *args, misfit, fits)
    assert result.returncode == 1
    assert result.stderr == f"phonalis-scan: {misfit}: {message}\n"
    [bad, good] = json.loads(result.stdout)["files"]
    assert bad["error"] == message
    assert good["integrated_lufs"] is not None


def test_dual_mono_reads_3_01_lu_above_mono(tmp_path):
    path = write(tmp_path / "mono.wav", programme(12, 5.0, RATE, 1), RATE, "FLOAT")
    [mono] = scan_json("--channels", path)["files"]
    [dual] = scan_json("--channels", "--dual-mono", path)["files"]
    for key in ("integrated_lufs", "max_momentary_lufs", "max_shortterm_lufs", "range_low_lufs", "range_high_lufs",
                "relative_gate_lufs"):
        assert dual[key] - mono[key] == pytest.approx(DUAL_MONO_LU, abs=1e-9), key
    assert dual["loudness_range_lu"] == pytest.approx(mono["loudness_range_lu"], abs=1e-9)
    assert dual["sample_peak_dbfs"] == mono["sample_peak_dbfs"]
    assert [c["label"] for c in dual["channel_peaks"]] == ["M"]


def case_13(offset_ms, rate=RATE):
    """EBU Tech 3341 case 13: silence, 400 ms of 1 kHz at -23 dBFS peak in both channels, 1 s of silence."""
    tone = 10 ** (-23 / 20) * np.sin(2 * np.pi * 1000 * np.arange(int(0.4 * rate)) / rate)
    samples = np.concatenate([np.zeros(round(offset_ms * rate / 1000)), tone, np.zeros(rate)])
    return np.stack([samples, samples], axis=1)


@pytest.mark.parametrize("offset_ms", [0, 40, 137])
def test_ebu_case_13_max_momentary_at_any_offset(tmp_path, offset_ms):
    path = write(tmp_path / f"case13-{offset_ms}.wav", case_13(offset_ms), RATE, "FLOAT")
    [entry] = scan_json(path)["files"]
    assert entry["max_momentary_lufs"] == pytest.approx(-23.0, abs=0.02)


def test_relative_gate_in_json_and_csv_not_in_the_table(tmp_path):
    files = [write(tmp_path / f"{n}.wav", programme(13 + n, 5.0, RATE, 2) * (0.2 + 0.3 * n), RATE, "FLOAT")
             for n in range(2)]
    doc = scan_json(*files)
    rows = list(csv.DictReader(io.StringIO(run("--csv", *files).stdout)))
    for entry, row in zip(doc["files"] + [doc["album"]], rows):
        assert float(row["relative_gate_lufs"]) == entry["relative_gate_lufs"]
        assert entry["relative_gate_lufs"] < entry["integrated_lufs"]
    # The album's gate is 10 LU below the mean energy of all the files' blocks: between the files' gates.
    gates = sorted(f["relative_gate_lufs"] for f in doc["files"])
    assert gates[0] < doc["album"]["relative_gate_lufs"] < gates[1]
    assert list(doc["files"][0]).index("relative_gate_lufs") == list(doc["files"][0]).index("duration_s") + 1
    heading = run(*files).stdout.splitlines()[0]
    assert heading.split() == ["File", "Integrated", "LRA", "LRA", "low", "LRA", "high", "Max", "M", "Max", "S", "Peak",
                               "True", "peak", "Duration"]
