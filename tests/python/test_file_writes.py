"""phonalis.write_tags and phonalis.normalize_file: the scanner's tags and copies, through the same library
functions, from Python; and Ctrl-C during either undoes the write."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from helpers import leftovers, needs_scan, open_for_writing, programme, run

sf = pytest.importorskip("soundfile")
from gst_files import m4a, wav
from tones import podcast

import phonalis

pytestmark = needs_scan

RATE = 48000

# (extension, libsndfile format, subtype); M4A is made with GStreamer's encoder.
TAGGED = [
    ("flac", "FLAC", "PCM_16"),
    ("mp3", "MP3", "MPEG_LAYER_III"),
    ("wav", "WAV", "PCM_24"),
    ("opus", "OGG", "OPUS"),
    ("m4a", None, None),
]


def make(path, fmt, subtype, scale, seed):
    if fmt is None:
        return m4a(wav(sf, path.with_suffix(".source.wav"), 2, seed=seed), path)
    sf.write(str(path), scale * programme(seed, 4.0, RATE, 2), RATE, format=fmt, subtype=subtype)
    return path


def scanned(*args, status=0):
    result = run("--json", "-q", *args)
    assert result.returncode == status, result.stderr
    return json.loads(result.stdout)


@pytest.mark.parametrize(("ext", "fmt", "subtype"), TAGGED, ids=[t[0] for t in TAGGED])
def test_write_tags_equals_the_scanners_tags(tmp_path, ext, fmt, subtype):
    (tmp_path / "py").mkdir()
    (tmp_path / "scan").mkdir()
    mine = [make(tmp_path / "py" / f"{n}.{ext}", fmt, subtype, scale, seed)
            for n, scale, seed in [("quiet", 0.05, 1), ("loud", 0.12, 2)]]
    theirs = [tmp_path / "scan" / p.name for p in mine]
    for a, b in zip(mine, theirs):
        shutil.copyfile(a, b)
    files, album = phonalis.measure_files(mine)
    before = [p.read_bytes() for p in mine]
    planned = [phonalis.write_tags(p, m, album, dry_run=True) for p, m in zip(mine, files)]
    assert [p.read_bytes() for p in mine] == before
    written = [phonalis.write_tags(p, m, album) for p, m in zip(mine, files)]
    assert written == planned
    doc = scanned("--tag", *theirs)
    assert [entry["tags"]["fields"] for entry in doc["files"]] == written
    assert all(entry["tags"]["written"] for entry in doc["files"])
    # The same tagged files, byte for byte.
    assert [p.read_bytes() for p in mine] == [p.read_bytes() for p in theirs]


def test_write_tags_refusals(tmp_path):
    au = tmp_path / "x.au"
    sf.write(str(au), 0.1 * programme(9, 2.0, RATE, 1), RATE, format="AU", subtype="PCM_16")
    with pytest.raises(RuntimeError, match=r"tags cannot be written to this format \(AU"):
        phonalis.write_tags(au, phonalis.measure_file(au), dry_run=True)

    take = make(tmp_path / "take.flac", "FLAC", "PCM_16", 0.1, 3)
    other = tmp_path / "other.flac"
    sf.write(str(other), 0.1 * programme(4, 3.0, RATE, 2), RATE, subtype="PCM_16")
    original = take.read_bytes()
    with pytest.raises(RuntimeError, match="has the file changed since it was measured"):
        phonalis.write_tags(take, phonalis.measure_file(other))
    files, album = phonalis.measure_files([take, other])
    with pytest.raises(ValueError, match="an album's"):
        phonalis.write_tags(take, album)
    os.link(take, tmp_path / "link.flac")
    with pytest.raises(RuntimeError, match=r"2 hard links, .*\(in_place=True tags such files in place\)"):
        phonalis.write_tags(take, files[0])
    assert take.read_bytes() == original
    assert set(phonalis.write_tags(take, files[0], in_place=True)) == {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK"}
    assert (tmp_path / "link.flac").read_bytes() == take.read_bytes() != original
    silence = tmp_path / "silence.wav"
    sf.write(str(silence), np.zeros((RATE, 2)), RATE, subtype="PCM_16")
    assert phonalis.write_tags(silence, phonalis.measure_file(silence)) == {}


def podcast_file(path, subtype, seconds=8.0):
    if path.suffix == ".m4a":
        source = path.with_suffix(".source.wav")
        sf.write(str(source), podcast(seconds, 2, seed=2), RATE, subtype="PCM_24")
        return m4a(source, path)
    sf.write(str(path), podcast(seconds, 2, seed=2), RATE, subtype=subtype)
    return path


# (input, subtype, the copy's name)
COPIES = [
    ("p16.wav", "PCM_16", "p16.wav"),
    ("p24.flac", "PCM_24", "p24.flac"),
    ("pf.wav", "FLOAT", "pf.wav"),
    ("pa.m4a", None, "pa.flac"),
]


@pytest.mark.parametrize("limiter", [False, True], ids=["gain", "limiter"])
@pytest.mark.parametrize(("name", "subtype", "copy_name"), COPIES, ids=[c[0] for c in COPIES])
def test_normalize_file_equals_the_scanners_copy(tmp_path, name, subtype, copy_name, limiter):
    source = podcast_file(tmp_path / name, subtype)
    mine = tmp_path / "py" / copy_name
    mine.parent.mkdir()
    copy = phonalis.normalize_file(source, mine, -16.0, limiter=limiter)
    doc = scanned("--normalize-to", "-16", *(["--limit"] if limiter else []), "--output-dir", tmp_path / "scan",
                  source)
    theirs = doc["files"][0]["normalized"]
    assert theirs["file"] == str(tmp_path / "scan" / copy_name)
    dtype = "float64" if subtype == "FLOAT" else "int32"
    np.testing.assert_array_equal(sf.read(str(mine), dtype=dtype)[0], sf.read(theirs["file"], dtype=dtype)[0])
    assert copy.file == str(mine)
    assert copy.integrated_lufs == theirs["integrated_lufs"]
    assert copy.true_peak_dbtp == theirs["true_peak_dbtp"] <= -1.0
    n = copy.normalization
    assert (n.gain_db, n.wanted_gain_db, n.limited_by_true_peak) == \
        (theirs["gain_db"], theirs["wanted_gain_db"], theirs["limited_by_true_peak"])
    assert n.limiter == limiter == ("limiter" in theirs)
    if limiter:
        assert (n.max_reduction_db, n.seconds_above_1db, n.passes) == tuple(theirs["limiter"].values())
        assert abs(copy.integrated_lufs + 16.0) <= 0.1
    else:
        assert n.limited_by_true_peak and copy.integrated_lufs < -19.0  # gain alone stops short
    assert phonalis.measure_file(mine).integrated_lufs == copy.integrated_lufs


def test_normalize_file_arguments(tmp_path):
    source = podcast_file(tmp_path / "p.wav", "PCM_16", seconds=4.0)
    original = source.read_bytes()
    os.link(source, tmp_path / "hard.wav")
    os.symlink(source, tmp_path / "soft.wav")
    for dst in (source, tmp_path / "hard.wav", tmp_path / "soft.wav", f"{tmp_path}/./p.wav"):
        with pytest.raises(ValueError, match="never replaces its input"):
            phonalis.normalize_file(source, dst, -16.0)
    assert source.read_bytes() == original
    with pytest.raises(ValueError, match="reaching -8.0 LUFS under -1.0 dBTP needs at least .*raise max_reduction_db"):
        phonalis.normalize_file(source, tmp_path / "loud.wav", -8.0, limiter=True)
    assert not (tmp_path / "loud.wav").exists()
    with pytest.raises(ValueError, match="give target_lufs or a preset"):
        phonalis.normalize_file(source, tmp_path / "x.wav")
    # A preset gives the target, and its ceiling where it is the lower.
    copy = phonalis.normalize_file(source, tmp_path / "atsc.wav", preset="atsc-a85")
    assert copy.normalization.wanted_gain_db == pytest.approx(-24.0 - phonalis.measure_file(source).integrated_lufs)
    assert copy.true_peak_dbtp <= -2.0
    assert leftovers(tmp_path) == []


CTRL_C = """
import sys
import phonalis

path, out = sys.argv[1], sys.argv[2]
measured = phonalis.measure_file(path)
print("ready", flush=True)
try:
    if out == "-":
        phonalis.write_tags(path, measured)
    else:
        phonalis.normalize_file(path, out, -20.0)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(7)
print("finished", flush=True)
"""


@pytest.mark.parametrize("write", ["write_tags", "normalize_file"])
def test_ctrl_c_undoes_the_write(tmp_path, write):
    path = tmp_path / "long.wav"
    rng = np.random.default_rng(5)
    sf.write(str(path), (rng.standard_normal((150 * RATE, 2)) * 3000).astype("<i2"), RATE, subtype="PCM_16")
    original = path.read_bytes()
    out = tmp_path / "out"
    out.mkdir()
    watched = tmp_path if write == "write_tags" else out
    with subprocess.Popen([sys.executable, "-c", textwrap.dedent(CTRL_C), str(path),
                           "-" if write == "write_tags" else str(out / "copy.wav")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        assert child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and child.poll() is None and not open_for_writing(child.pid, watched):
            pass
        assert child.poll() is None, "the write ended before it could be interrupted"
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    assert child.returncode == 7, stderr
    assert stdout.strip() == "interrupted"
    assert path.read_bytes() == original
    assert leftovers(tmp_path) == [] and list(out.iterdir()) == []
