"""phonalis-scan's channel weights (file masks, --layout, --dual-mono), its maxima over every
window position (EBU Tech 3341 case 13) and the relative gate in JSON and CSV.

The executable and the reference meter are found as in helpers.py.
"""

import csv
import io
import json
import math

import numpy as np
import pytest
from helpers import needs_reference, needs_scan, programme, reference, run, scan_json, write, write_raw_wav

sf = pytest.importorskip("soundfile")

pytestmark = needs_scan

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
    [(0x3, "1,2,7,7"), (0x1 | 0x2 | 0x4 | 0x8, "1,2,3,0"), (0x1 | 0x2 | 0x10 | 0x20, "1,2,4,5")],
    ids=["too-few-bits-no-position", "front-and-lfe", "front-and-backs-as-surrounds"],
)
def test_quad_masks(tmp_path, mask, roles):
    # A mask naming fewer positions than the file has channels leaves the others without a
    # position (WAVE_FORMAT_EXTENSIBLE): they weigh 1.0 (role 7, a unit weight).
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
    # Ten channels: without a mask no position is known, and every channel would weigh 1.0.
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
    assert [c["label"] for c in mono["channel_peaks"]] == [c["label"] for c in dual["channel_peaks"]] == ["M"]
    assert (mono["layout"], dual["layout"]) == ("M+000", "dual mono")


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


# --- The layout each file was measured with ---------------------------------------------------

SEVEN_ONE = "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090"


def low_passed(channels, seconds=5.0, seed=40):
    """Noise averaged twice over 16 samples (codecs drop what lies high), a level of its own in every
    channel, so that a channel taken for another shows."""
    rng = np.random.default_rng(seed)
    kernel = np.convolve(np.ones(16), np.ones(16)) / 256
    white = rng.standard_normal((int(seconds * RATE) + kernel.size - 1, channels))
    smooth = np.stack([np.convolve(white[:, c], kernel, "valid") for c in range(channels)], axis=1)
    return smooth * np.linspace(0.05, 0.2, channels) / smooth.std(axis=0)


@pytest.mark.parametrize(
    ("name", "subtype", "order", "tolerance"),
    [("rfc71.flac", "PCM_16", [0, 1, 2, 3, 4, 5, 6, 7], 0.0),  # RFC 9639's order is the WAV mask's
     ("plain71.wav", "PCM_16", [0, 1, 2, 3, 4, 5, 6, 7], 0.0),  # the WAVE default for eight channels
     ("vorbis51.opus", "OPUS", [0, 2, 1, 4, 5, 3], 0.1),  # FL C FR RL RR LFE (RFC 7845 5.1.1.2)
     ("vorbis51.ogg", "VORBIS", [0, 2, 1, 4, 5, 3], 0.1)],
    ids=["flac-7.1", "wav-without-mask", "opus-5.1", "vorbis-5.1"],
)
def test_files_in_their_containers_order_read_as_the_wav_with_its_mask(tmp_path, name, subtype, order, tolerance):
    pcm = pcm16(low_passed(len(order)))
    masked = write_raw_wav(tmp_path / "masked.wav", pcm, RATE, mask=0x63F if len(order) == 8 else 0x3F)
    path = tmp_path / name
    sf.write(path, pcm[:, order] / 32768.0, RATE, subtype=subtype, format="OGG" if tolerance else None,
             compression_level=0.0 if tolerance else None)
    [reference] = scan_json(masked)["files"]
    [entry] = scan_json(path)["files"]
    assert entry["integrated_lufs"] == pytest.approx(reference["integrated_lufs"], abs=tolerance)
    assert entry["unmeasured_channels"] == reference["unmeasured_channels"] == []
    assert entry["layout"].split(",") == [reference["layout"].split(",")[i] for i in order]


def test_json_and_csv_give_the_layout_and_the_unmeasured_channels(tmp_path):
    masked = write_raw_wav(tmp_path / "masked.wav", pcm16(low_passed(8, 1.0)), RATE, mask=MASK_7_1)
    stems = write(tmp_path / "stems.wav", low_passed(10, 1.0), RATE, "FLOAT")
    doc = scan_json(masked, stems)
    assert doc["units"]["layout"] == "layout name or BS.2051 labels"
    assert doc["units"]["unmeasured_channels"] == "channel numbers from 1"
    [a, b] = doc["files"]
    assert list(a)[list(a).index("channels") + 1 : list(a).index("channels") + 3] == ["layout", "unmeasured_channels"]
    assert (a["layout"], a["unmeasured_channels"]) == (SEVEN_ONE, [])
    assert (b["layout"], b["unmeasured_channels"]) == (",".join(["-"] * 10), [])
    assert "layout" not in doc["album"]
    [named] = scan_json("--layout", "7.1", masked)["files"]
    assert named["layout"] == "7.1"
    rows = list(csv.DictReader(io.StringIO(run("--csv", masked, stems).stdout)))
    assert [(r["layout"], r["unmeasured_channels"]) for r in rows] == [
        (SEVEN_ONE, ""), (",".join(["-"] * 10), ""), ("", "")]


def test_the_table_says_which_channels_have_no_position(tmp_path):
    stems = write(tmp_path / "stems.wav", low_passed(10, 1.0), RATE, "FLOAT")
    partial = write_raw_wav(tmp_path / "partial.wav", pcm16(low_passed(4, 1.0)), RATE, mask=0x3)
    lines = run(stems, partial).stdout.splitlines()
    stems_row = next(i for i, line in enumerate(lines) if line.startswith(str(stems)))
    assert lines[stems_row + 1] == (
        "  no channel positions known (10 channels, WAV (Microsoft)): every channel measured at weight 1.0")
    partial_row = next(i for i, line in enumerate(lines) if line.startswith(str(partial)))
    assert lines[partial_row + 1] == "  channels 3 and 4 have no known position: measured at weight 1.0"
    masked = write_raw_wav(tmp_path / "masked.wav", pcm16(low_passed(8, 1.0)), RATE, mask=MASK_7_1)
    assert len(run(masked).stdout.splitlines()) == 4  # heading, units, rule, row: nothing to say
