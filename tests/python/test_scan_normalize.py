"""phonalis-scan --normalize-to / --output-dir / --album-gain: gained copies of the inputs.

The executable is found as in helpers.py. Every copy is measured again with
phonalis-scan itself, and compared with its input through soundfile.
"""

import json
import re

import numpy as np
import pytest
from helpers import digest, needs_scan, programme, run

sf = pytest.importorskip("soundfile")

pytestmark = needs_scan

RATE = 48000

# (file name, libsndfile format, subtype, exact): every sample format the copy must keep. Exact: the
# copy holds the gained samples to within rounding too small to move the loudness by 0.05 LU (not so for
# 8-bit, whose rounding noise is heard in the quiet parts, nor for a lossy codec).
FORMATS = [
    ("pcm16.wav", "WAV", "PCM_16", True),
    ("pcm24.wav", "WAV", "PCM_24", True),
    ("pcm32.wav", "WAV", "PCM_32", True),
    ("float.wav", "WAV", "FLOAT", True),
    ("double.wav", "WAV", "DOUBLE", True),
    ("pcm16.flac", "FLAC", "PCM_16", True),
    ("pcm24.flac", "FLAC", "PCM_24", True),
    ("pcm8.aiff", "AIFF", "PCM_S8", False),
    ("pcm24.aiff", "AIFF", "PCM_24", True),
    ("vorbis.ogg", "OGG", "VORBIS", False),
]
IDS = [f[0] for f in FORMATS]


def scanned(*args):
    result = run("--json", "-q", *args)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def make(folder, name, fmt, subtype, scale=0.2, seed=7, seconds=6.0):
    path = folder / name
    sf.write(str(path), scale * programme(seed, seconds, RATE, 2), RATE, format=fmt, subtype=subtype)
    return path


def normalise(inputs, out, *args):
    before = {p: digest(p) for p in inputs}
    doc = scanned("--output-dir", out, *args, *inputs)
    assert {p: digest(p) for p in inputs} == before, "an input changed"
    return doc


@pytest.mark.parametrize(("name", "fmt", "subtype", "exact"), FORMATS, ids=IDS)
@pytest.mark.parametrize(("target", "ceiling_args", "ceiling"),
                         [(-23.0, [], -1.0), (-6.0, [], -1.0), (-6.0, ["--max-true-peak", "-3"], -3.0)],
                         ids=["within-ceiling", "limited", "limited-at-3"])
def test_copy_keeps_format_and_meets_target_or_ceiling(tmp_path, name, fmt, subtype, exact, target,
                                                       ceiling_args, ceiling):
    source = make(tmp_path, name, fmt, subtype)
    out = tmp_path / "out"
    doc = normalise([source], out, "--normalize-to", target, *ceiling_args)
    entry = doc["files"][0]
    copy = entry["normalized"]
    written = out / name
    assert copy["file"] == str(written)
    assert copy["input_decoded_again"] is False  # encoded from the samples kept during the measurement

    info_in, info_out = sf.info(str(source)), sf.info(str(written))
    assert (info_out.format, info_out.subtype, info_out.samplerate, info_out.channels) == \
        (info_in.format, info_in.subtype, info_in.samplerate, info_in.channels)
    if fmt != "OGG":
        assert info_out.frames == info_in.frames

    # Measured again from the written file: as reported, and never above the ceiling.
    again = scanned(written)["files"][0]
    assert again["true_peak_dbtp"] <= ceiling
    assert again["integrated_lufs"] == pytest.approx(copy["integrated_lufs"], abs=1e-9)
    assert again["true_peak_dbtp"] == pytest.approx(copy["true_peak_dbtp"], abs=1e-9)

    reachable = entry["true_peak_dbtp"] + (target - entry["integrated_lufs"]) <= ceiling
    assert copy["limited_by_true_peak"] == (not reachable)
    assert copy["wanted_gain_db"] == pytest.approx(target - entry["integrated_lufs"], abs=1e-12)
    if reachable:
        if exact:
            assert abs(again["integrated_lufs"] - target) <= 0.05
    else:
        assert copy["gain_db"] < copy["wanted_gain_db"]
        assert again["integrated_lufs"] < target
        if exact:  # lowered to the ceiling, not further than rounding asks
            assert again["true_peak_dbtp"] > ceiling - 0.05


@pytest.mark.parametrize(("name", "fmt", "subtype", "full_scale", "quantum"),
                         [("r16.wav", "WAV", "PCM_16", 2.0 ** 15, 1), ("r24.flac", "FLAC", "PCM_24", 2.0 ** 23, 1),
                          ("r8.wav", "WAV", "PCM_U8", 2.0 ** 7, 1)],
                         ids=["pcm16", "pcm24", "pcm8"])
def test_integer_copy_is_rounded_to_nearest(tmp_path, name, fmt, subtype, full_scale, quantum):
    source = make(tmp_path, name, fmt, subtype, scale=0.05)
    doc = normalise([source], tmp_path / "out", "--normalize-to", "-23")
    gain = 10 ** (doc["files"][0]["normalized"]["gain_db"] / 20)
    original, _ = sf.read(str(source), dtype="float64")
    copied, _ = sf.read(str(tmp_path / "out" / name), dtype="float64")
    error = np.abs(copied * full_scale - original * gain * full_scale)
    # Nearest: at most half a step (truncation would reach a whole step).
    assert error.max() <= 0.5 * quantum + 1e-6
    assert error.mean() == pytest.approx(0.25 * quantum, rel=0.1)


@pytest.mark.parametrize(("name", "fmt", "subtype", "seconds"),
                         [("k16.wav", "WAV", "PCM_16", 4.0), ("k24.flac", "FLAC", "PCM_24", 2.0),
                          ("kf.wav", "WAV", "FLOAT", 2.0)], ids=["pcm16", "flac24", "float"])
def test_kept_samples_and_second_decode_give_the_same_copy(tmp_path, name, fmt, subtype, seconds):
    # Two files of 768000 bytes decoded, --copy-memory 1 (MiB), one file at a time: a copy with the
    # file's own gain hands its blocks back to the budget once written, so both are kept; with
    # --album-gain every file's blocks wait for the album, so the second is decoded again.
    sources = [make(tmp_path, name, fmt, subtype, seconds=seconds, seed=1),
               make(tmp_path, "2-" + name, fmt, subtype, seconds=seconds, seed=2)]
    runs = {
        ("kept", ""): [False, False],
        ("held at once", ""): [False, False],
        ("again", ""): [True, True],
        ("kept", "album"): [False, False],
        ("mixed", "album"): [False, True],
        ("again", "album"): [True, True],
    }
    memory = {"kept": [], "held at once": ["--copy-memory", "1", "-j", "1"],
              "mixed": ["--copy-memory", "1", "-j", "1"], "again": ["--copy-memory", "0"]}
    for (run, album), decoded_again in runs.items():
        out = tmp_path / (run.replace(" ", "-") + album)
        doc = normalise(sources, out, "--normalize-to", "-20", *memory[run], *(["--album-gain"] if album else []))
        assert [f["normalized"]["input_decoded_again"] for f in doc["files"]] == decoded_again, (run, album)
    # The same samples (the bytes may differ: a float WAV's peak chunk holds the time of writing).
    for source in sources:
        for album, runs_of in (("", ("held-at-once", "again")), ("album", ("mixed", "again"))):
            kept_copy = sf.read(str(tmp_path / ("kept" + album) / source.name), dtype="float64")[0]
            for run_dir in runs_of:
                np.testing.assert_array_equal(
                    sf.read(str(tmp_path / (run_dir + album) / source.name), dtype="float64")[0], kept_copy)


def test_album_gain_is_one_gain_for_every_track(tmp_path):
    (tmp_path / "a").mkdir()
    quiet = make(tmp_path / "a", "track.wav", "WAV", "PCM_24", scale=0.05, seed=1)
    loud = make(tmp_path, "loud.flac", "FLAC", "PCM_24", scale=0.2, seed=2)
    out = tmp_path / "out"
    doc = normalise([quiet, loud], out, "--normalize-to", "-23", "--album-gain")
    gains = [f["normalized"]["gain_db"] for f in doc["files"]]
    assert gains[0] == gains[1]
    assert all(f["normalized"]["album_gain"] for f in doc["files"])
    assert gains[0] == pytest.approx(-23 - doc["album"]["integrated_lufs"], abs=1e-12)
    again = scanned(out / "track.wav", out / "loud.flac")
    assert abs(again["album"]["integrated_lufs"] + 23) <= 0.05
    # The tracks keep their difference.
    before = [f["integrated_lufs"] for f in doc["files"]]
    after = [f["integrated_lufs"] for f in again["files"]]
    assert after[1] - after[0] == pytest.approx(before[1] - before[0], abs=0.01)
    # Without --album-gain each track reaches the target on its own.
    per_track = normalise([quiet, loud], tmp_path / "per-track", "--normalize-to", "-23")
    assert [abs(f["normalized"]["integrated_lufs"] + 23) <= 0.05 for f in per_track["files"]] == [True, True]


def test_preset_gives_target_and_ceiling(tmp_path):
    source = make(tmp_path, "p.wav", "WAV", "FLOAT", scale=0.6)
    result = run("--json", "-q", "--preset", "atsc-a85", "--output-dir", tmp_path / "out", source)
    assert result.returncode == 4, result.stderr  # the exit status judges the inputs: this one is too loud
    doc = json.loads(result.stdout)
    assert doc["files"][0]["verdict"]["pass"] is False
    entry = doc["files"][0]["normalized"]
    assert entry["verdict"]["pass"] is True
    assert entry["wanted_gain_db"] == pytest.approx(-24 - doc["files"][0]["integrated_lufs"], abs=1e-12)
    assert entry["true_peak_dbtp"] <= -2.0
    assert entry["verdict"]["preset"] == "atsc-a85"
    # The table says when the ceiling lowered the gain.
    table = run("-q", "--normalize-to", "-5", "--output-dir", tmp_path / "loud", source)
    assert table.returncode == 0, table.stderr
    assert "lowered from" in table.stdout and "  -> " in table.stdout


@pytest.mark.parametrize("case", ["input-in-output-dir", "same-name-twice"])
def test_outputs_never_overwrite(tmp_path, case):
    first = make(tmp_path, "x.wav", "WAV", "PCM_16")
    if case == "input-in-output-dir":
        inputs, out = [first], tmp_path
        message = "would overwrite the input"
    else:
        (tmp_path / "b").mkdir()
        inputs, out = [first, make(tmp_path / "b", "x.wav", "WAV", "PCM_16", seed=3)], tmp_path / "out"
        message = "would both be written to"
    before = {p: digest(p) for p in inputs}
    listing = sorted(tmp_path.rglob("*"))
    result = run("-q", "--normalize-to", "-23", "--output-dir", out, *inputs)
    assert result.returncode == 2
    assert message in result.stderr
    assert {p: digest(p) for p in inputs} == before
    assert sorted(p for p in tmp_path.rglob("*") if p.is_file()) == sorted(p for p in listing if p.is_file())


@pytest.mark.parametrize(("args", "message"), [
    (["--normalize-to", "-23"], "--normalize-to needs --output-dir DIR"),
    (["--output-dir", "OUT"], "--output-dir needs --normalize-to LUFS or a --preset with a target"),
    (["--output-dir", "OUT", "--normalize-to", "-23", "--no-true-peak"], "leave out --no-true-peak"),
    (["--output-dir", "OUT", "--normalize-to", "-23", "--max-true-peak", "1"], "at most 0 dBTP"),
    (["--limit"], "--limit needs --output-dir DIR"),
    (["--output-dir", "OUT", "--normalize-to", "-23", "--max-limiting", "3"], "--max-limiting requires --limit"),
])
def test_usage_errors(tmp_path, args, message):
    source = make(tmp_path, "u.wav", "WAV", "PCM_16", seconds=1.0)
    result = run("-q", *[str(tmp_path / "o") if a == "OUT" else a for a in args], source)
    assert result.returncode == 2
    assert message in result.stderr
    assert not (tmp_path / "o").exists()


def test_an_existing_file_in_the_output_folder_is_replaced_only_with_force(tmp_path):
    source = make(tmp_path, "x.wav", "WAV", "PCM_16", seconds=2.0)
    out = tmp_path / "out"
    out.mkdir()
    (out / "x.wav").write_bytes(b"someone else's file")
    result = run("-q", "--normalize-to", "-23", "--output-dir", out, source)
    assert result.returncode == 2
    assert f"--output-dir: {out / 'x.wav'} exists and is not this run's copy of {source} (--force replaces it)" \
        in result.stderr
    assert (out / "x.wav").read_bytes() == b"someone else's file"
    doc = normalise([source], out, "--normalize-to", "-23", "--force")
    assert doc["files"][0]["normalized"]["written"] is True
    assert sf.info(str(out / "x.wav")).frames == sf.info(str(source)).frames


def test_copy_keeps_the_channel_positions(tmp_path):
    # A 7.1 WAV (mask 0x63F, sides after backs) whose copy got libsndfile's default mask for eight
    # channels (0xFF, the sides as front centre pairs) read 0.4 LU off its target.
    from helpers import write_raw_wav
    samples = programme(41, 4.0, RATE, 8) * np.array([0.2, 0.2, 0.2, 0.1, 0.3, 0.3, 0.5, 0.5])
    source = write_raw_wav(tmp_path / "mix71.wav", (samples * 32767).astype(np.int16), RATE, mask=0x63F)
    doc = normalise([source], tmp_path / "out", "--normalize-to", "-23")
    [entry] = doc["files"]
    [copy] = scanned(tmp_path / "out" / "mix71.wav")["files"]
    assert copy["layout"] == entry["layout"] == "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090"
    assert copy["integrated_lufs"] == entry["normalized"]["integrated_lufs"] == pytest.approx(-23.0, abs=0.05)


# --- --limit: the target reached through the true-peak limiter ---------------------------------

def podcast_file(folder, name, fmt, subtype, seconds=30.0):
    """Speech-like stereo at -22 LUFS whose plosives reach -3 dBTP: gain alone stops 4 LU short of -16."""
    from tones import podcast
    path = folder / name
    sf.write(str(path), podcast(seconds, 2, seed=1), RATE, format=fmt, subtype=subtype)
    return path


@pytest.mark.parametrize(("name", "fmt", "subtype"),
                         [("pod16.wav", "WAV", "PCM_16"), ("pod24.flac", "FLAC", "PCM_24"), ("podf.wav", "WAV", "FLOAT")],
                         ids=["pcm16", "flac24", "float"])
def test_limit_reaches_the_target_under_the_ceiling(tmp_path, name, fmt, subtype):
    source = podcast_file(tmp_path, name, fmt, subtype)
    out = tmp_path / "out"
    doc = normalise([source], out, "--normalize-to", "-16", "--limit")
    copy = doc["files"][0]["normalized"]
    # Measured again from the written file (integer copies re-measured after their rounding).
    again = scanned(out / name)["files"][0]
    assert abs(again["integrated_lufs"] + 16.0) <= 0.1
    assert again["true_peak_dbtp"] <= -1.0
    assert again["integrated_lufs"] == pytest.approx(copy["integrated_lufs"], abs=1e-9)
    assert (sf.info(str(out / name)).subtype, sf.info(str(out / name)).frames) == (subtype, sf.info(str(source)).frames)
    limiter = copy["limiter"]
    assert 1.0 < limiter["max_reduction_db"] <= 6.0
    assert 0.0 < limiter["seconds_above_1db"] < 30.0
    assert 1 <= limiter["passes"] <= 4
    # The limiter takes back part of the gain: more than the target's own, never lowered for the ceiling.
    assert copy["gain_db"] > copy["wanted_gain_db"]
    assert copy["limited_by_true_peak"] is False


def test_limit_is_reported_in_the_table_and_ndjson(tmp_path):
    source = podcast_file(tmp_path, "p.wav", "WAV", "PCM_24", seconds=10.0)
    table = run("-q", "--normalize-to", "-16", "--limit", "--output-dir", tmp_path / "t", source)
    assert table.returncode == 0, table.stderr
    assert re.search(r"-> .*p\.wav: gain \+\d+\.\d dB, limited: at most \d\.\d dB of reduction, \d+\.\d s above 1 dB",
                     table.stdout), table.stdout
    lines = [json.loads(line) for line in run("-q", "--ndjson", "--normalize-to", "-16", "--limit", "--output-dir",
                                              tmp_path / "n", source).stdout.splitlines()]
    [line] = [entry for entry in lines if entry["type"] == "normalized"]
    assert set(line["normalized"]["limiter"]) == {"max_reduction_db", "seconds_above_1db", "passes"}
    # Without --limit there is no limiter to report.
    assert "limiter" not in normalise([source], tmp_path / "g", "--normalize-to", "-16")["files"][0]["normalized"]


@pytest.mark.parametrize(("args", "message"), [
    (["--normalize-to", "-8"], "reaching -8.0 LUFS under -1.0 dBTP needs at least 11."),
    (["--normalize-to", "-16", "--max-limiting", "0.5"], "more than the 0.5 dB allowed"),
], ids=["beyond-6-db", "beyond-max-limiting"])
def test_limit_refuses_more_than_the_maximum_reduction(tmp_path, args, message):
    source = podcast_file(tmp_path, "p.wav", "WAV", "PCM_16", seconds=10.0)
    result = run("--json", "-q", "--limit", "--output-dir", tmp_path / "out", *args, source)
    assert result.returncode == 3, result.stderr
    copy = json.loads(result.stdout)["files"][0]["normalized"]
    assert copy["written"] is False and message in copy["error"]
    assert copy["error"].endswith(": lower the target, raise --max-limiting, or remix")
    assert message in result.stderr
    assert list((tmp_path / "out").iterdir()) == []


# --- copies under -j ------------------------------------------------------------------------------

@pytest.mark.parametrize("args", [[], ["--album-gain"], ["--limit", "--max-limiting", "3"]],
                         ids=["own-gain", "album-gain", "limit"])
def test_copies_under_jobs_are_those_of_one_job(tmp_path, args):
    # Six inputs in four formats at several levels; the last one's copy cannot be renamed into place
    # (a folder of its name is in the way), and with --limit the two loudest need more than 3 dB
    # of limiting: neither failure may stop or change the others.
    specs = [("flac", "FLAC", "PCM_16", 0.05), ("wav", "WAV", "PCM_24", 0.2), ("aiff", "AIFF", "PCM_16", 0.9),
             ("flac", "FLAC", "PCM_24", 0.5), ("wav", "WAV", "PCM_16", 0.02), ("flac", "FLAC", "PCM_16", 0.3)]
    sources = [make(tmp_path, f"{i}.{ext}", fmt, subtype, scale=scale, seed=i, seconds=4.0)
               for i, (ext, fmt, subtype, scale) in enumerate(specs)]
    results = {}
    for jobs in ("1", "4"):
        out = tmp_path / f"out-{jobs}"
        (out / sources[-1].name).mkdir(parents=True)
        result = run("--json", "-q", "--force", "--normalize-to", "-12", "--output-dir", out, "-j", jobs, *args,
                     *sources)
        assert result.returncode == 3, result.stderr
        results[jobs] = result
    one, four = (results[j].stdout.replace(f"out-{j}", "OUT") for j in ("1", "4"))
    assert json.loads(four) == json.loads(one)
    assert results["4"].stderr.replace("out-4", "OUT") == results["1"].stderr.replace("out-1", "OUT")
    copies = [f["normalized"] for f in json.loads(one)["files"]]
    limited = [2, 3] if "--limit" in args else []
    refused = [*limited, 5]
    assert [i for i, c in enumerate(copies) if not c["written"]] == refused
    assert all("more than the 3.0 dB allowed" in copies[i]["error"] for i in limited)
    for source in (s for i, s in enumerate(sources) if i not in refused):
        assert (tmp_path / "out-4" / source.name).read_bytes() == (tmp_path / "out-1" / source.name).read_bytes()
