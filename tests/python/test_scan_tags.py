"""phonalis-scan --tag / --dry-run: ReplayGain 2.0 and R128 tags, read back with mutagen.

The executable is found as in helpers.py.
"""

import math
import os

import numpy as np
import pytest
from helpers import digest, needs_scan, programme, run
from helpers import scanned_with_stderr as scanned

sf = pytest.importorskip("soundfile")

mutagen = pytest.importorskip("mutagen")

pytestmark = needs_scan

RATE = 48000

# (extension, libsndfile format, subtype, tag family)
FORMATS = [
    ("flac", "FLAC", "PCM_16", "replaygain"),
    ("ogg", "OGG", "VORBIS", "replaygain"),
    ("mp3", "MP3", "MPEG_LAYER_III", "replaygain"),
    ("opus", "OGG", "OPUS", "r128"),
    ("wav", "WAV", "PCM_24", "replaygain"),
]
IDS = [f[0] for f in FORMATS]


def make(folder, stem, ext, fmt, subtype, scale, seed=5):
    path = folder / f"{stem}.{ext}"
    sf.write(str(path), scale * programme(seed, 4.0, RATE, 2), RATE, format=fmt, subtype=subtype)
    return path


def half_away(x):
    return math.floor(x + 0.5) if x >= 0 else math.ceil(x - 0.5)


def replaygain(figures):
    """The ReplayGain 2.0 gain and peak texts of a JSON result."""
    peak_db = figures["true_peak_dbtp"] if figures["true_peak_dbtp"] is not None else figures["sample_peak_dbfs"]
    return f"{-18.0 - figures['integrated_lufs']:.2f} dB", f"{10 ** (peak_db / 20):.6f}"


def read_tags(path):
    """Every text tag of the file, by upper-case key (ID3v2: the TXXX descriptions)."""
    tags = mutagen.File(str(path)).tags
    if tags is None:
        return {}
    if hasattr(tags, "getall"):
        return {frame.desc.upper(): [str(t) for t in frame.text] for frame in tags.getall("TXXX")}
    return {key.upper(): list(values) for key, values in tags.as_dict().items()}


def decoded(path):
    return sf.read(str(path), dtype="float32")[0]


@pytest.fixture
def album(tmp_path):
    """Per format, two tracks 8 dB apart."""
    return {ext: [make(tmp_path, f"{ext}-quiet", ext, fmt, sub, 0.05, seed=1),
                  make(tmp_path, f"{ext}-loud", ext, fmt, sub, 0.12, seed=2)]
            for ext, fmt, sub, _ in FORMATS}


@pytest.mark.parametrize(("ext", "fmt", "subtype", "family"), FORMATS, ids=IDS)
def test_tags_read_back(album, ext, fmt, subtype, family):
    files = album[ext]
    audio = [decoded(p) for p in files]
    doc, _ = scanned("--tag", *files)
    for path, entry, samples in zip(files, doc["files"], audio):
        tags = read_tags(path)
        assert entry["tags"]["written"] is True
        if family == "r128":
            track = half_away(256.0 * (-23.0 - entry["integrated_lufs"]))
            albumq = half_away(256.0 * (-23.0 - doc["album"]["integrated_lufs"]))
            expected = {"R128_TRACK_GAIN": [str(track)], "R128_ALBUM_GAIN": [str(albumq)]}
            assert not any(k.startswith("REPLAYGAIN") for k in tags)
        else:
            gain, peak = replaygain(entry)
            album_gain, album_peak = replaygain(doc["album"])
            expected = {"REPLAYGAIN_TRACK_GAIN": [gain], "REPLAYGAIN_TRACK_PEAK": [peak],
                        "REPLAYGAIN_ALBUM_GAIN": [album_gain], "REPLAYGAIN_ALBUM_PEAK": [album_peak]}
            # The true peak, as ReplayGain 2.0 allows: at least the sample peak.
            assert float(peak) >= 10 ** (entry["sample_peak_dbfs"] / 20) - 5e-7
        assert {k: v for k, v in tags.items() if k in expected} == expected
        assert {k: [v] for k, v in entry["tags"]["fields"].items()} == expected
        # The album gains are the same in every track and differ from the track gains.
        np.testing.assert_array_equal(decoded(path), samples)  # the audio is untouched
    assert len({read_tags(p).get("REPLAYGAIN_ALBUM_GAIN", read_tags(p).get("R128_ALBUM_GAIN"))[0]
                for p in files}) == 1
    # Tagging again replaces, never duplicates.
    first = {p: read_tags(p) for p in files}
    scanned("--tag", *files)
    assert {p: read_tags(p) for p in files} == first


def test_single_file_gets_track_tags_only(tmp_path):
    path = make(tmp_path, "one", "flac", "FLAC", "PCM_24", 0.1)
    doc, _ = scanned("--tag", path)
    assert set(read_tags(path)) == {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK"}
    assert "album" not in doc


@pytest.mark.parametrize("scale", [0.003, 0.02, 0.07, 0.2, 0.5])
def test_r128_is_q78_rounded_to_nearest(tmp_path, scale):
    path = make(tmp_path, f"level-{scale}", "opus", "OGG", "OPUS", scale, seed=int(scale * 1000))
    doc, _ = scanned("--tag", path)
    loudness = doc["files"][0]["integrated_lufs"]
    q = int(read_tags(path)["R128_TRACK_GAIN"][0])
    exact = 256.0 * (-23.0 - loudness)
    assert q == half_away(exact)
    assert abs(q - exact) <= 0.5
    assert -32768 <= q <= 32767


def test_dry_run_writes_nothing(album):
    files = [p for ext in IDS for p in album[ext]]
    before = {p: digest(p) for p in files}
    modified = {p: os.stat(p).st_mtime_ns for p in files}
    doc, _ = scanned("--tag", "--dry-run", *files)
    assert {p: digest(p) for p in files} == before
    assert {p: os.stat(p).st_mtime_ns for p in files} == modified
    for entry in doc["files"]:
        assert entry["tags"]["written"] is False
        assert entry["tags"]["fields"]  # what would be written
    table = run("-q", "--tag", "--dry-run", *files)
    assert "dry run, not written" in table.stdout and "REPLAYGAIN_ALBUM_GAIN=" in table.stdout
    assert run("-q", "--dry-run", files[0]).returncode == 2  # only with --tag


def untaggable(tmp_path, case):
    if case == "format":
        path = tmp_path / "x.au"
        sf.write(str(path), 0.1 * programme(9, 2.0, RATE, 1), RATE, format="AU", subtype="PCM_16")
        return path, "tags cannot be written to this format"
    if os.geteuid() == 0:
        pytest.skip("root writes to read-only files")
    path = make(tmp_path, "ro", "flac", "FLAC", "PCM_16", 0.1)
    path.chmod(0o444)
    return path, "cannot write to it"


@pytest.mark.parametrize("case", ["format", "read-only"])
def test_untaggable_file_is_reported_and_others_tagged(tmp_path, case):
    bad, message = untaggable(tmp_path, case)
    good = make(tmp_path, "good", "flac", "FLAC", "PCM_16", 0.1)
    before = digest(bad)
    doc, stderr = scanned("--tag", good, bad, status=3)
    assert message in stderr and "not tagged" in stderr
    assert doc["files"][1]["tags"]["written"] is False and message in doc["files"][1]["tags"]["error"]
    assert doc["files"][0]["tags"]["written"] is True
    assert "REPLAYGAIN_ALBUM_GAIN" in read_tags(good)
    assert digest(bad) == before
