"""Containers libsndfile does not read (MP4, MXF, Matroska), made here with GStreamer's own encoders and
muxers, through phonalis-scan and the module: the track listing, six mono tracks measured as one 5.1
programme, a codec without a decoder, ReplayGain in MP4 files read back with mutagen, and normalised
copies as FLAC or WAV with the layout kept.

The executable is found as in helpers.py."""

import json
import os
import struct
import subprocess

import pytest
from helpers import FIGURES, SCAN, needs_scan, run

sf = pytest.importorskip("soundfile")
from gst_files import launch, m4a, mono_tracks_mxf, require, wav

import phonalis

mutagen = pytest.importorskip("mutagen")

pytestmark = needs_scan

FIVE_ONE = ["M+030", "M-030", "M+000", "LFE1", "M+110", "M-110"]


def scanned(*args, status=0, env=None):
    result = run("--json", "-q", *args) if env is None else _run_with(env, "--json", "-q", *args)
    assert result.returncode == status, result.stderr
    return json.loads(result.stdout), result.stderr


def _run_with(env, *args):
    return subprocess.run([str(SCAN), *map(str, args)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, **env})


def figures(entry):
    return {k: entry[k] for k in FIGURES}


@pytest.fixture
def five_one(tmp_path):
    """A 24-bit 5.1 WAV file and the same channels as six mono PCM tracks of an MXF file."""
    source = wav(sf, tmp_path / "five-one.wav", 6, seed=3, seconds=3.0, subtype="PCM_24")
    return source, mono_tracks_mxf(source, tmp_path / "promo.mxf")


@pytest.fixture
def song(tmp_path):
    return m4a(wav(sf, tmp_path / "song.wav", 2, seed=4), tmp_path / "song.m4a")


def test_list_tracks_as_table_json_and_python(tmp_path):
    require("matroskamux", "vorbisenc", "opusenc", "taginject", "tee")
    source = wav(sf, tmp_path / "source.wav", 2)
    film = tmp_path / "film.mkv"
    launch(f'filesrc location="{source}" ! wavparse ! tee name=t matroskamux name=mux ! filesink location="{film}" '
           't. ! queue ! audioconvert ! vorbisenc ! taginject tags="language-code=de,title=Originalton" ! mux.audio_0 '
           "t. ! queue ! audioconvert ! audio/x-raw,channels=1 ! opusenc ! mux.audio_1")
    table = run("--list-tracks", film)
    assert table.returncode == 0, table.stderr
    lines = table.stdout.splitlines()
    assert lines[0] == str(film)
    assert lines[1].split() == ["Track", "Codec", "Rate", "Channels", "Positions", "Language", "Title", "Decodable"]
    assert lines[2].split() == ["1", "Vorbis", "48000", "Hz", "2", "L", "R", "de", "Originalton", "yes"]
    assert lines[3].split()[:5] == ["2", "Opus", "48000", "Hz", "1"]
    listed = json.loads(run("--list-tracks", "--json", film).stdout)["files"]
    assert listed[0]["file"] == str(film)
    assert listed[0]["tracks"][0] == {"index": 1, "codec": "Vorbis", "sample_rate": 48000, "channels": 2,
                                      "channel_labels": ["L", "R"], "language": "de", "title": "Originalton",
                                      "decodable": True}
    assert [t["index"] for t in listed[0]["tracks"]] == [1, 2]
    assert phonalis.audio_tracks(film) == listed[0]["tracks"]
    # A WAV file is its one track; an unreadable one is an error, the others still listed.
    missing = tmp_path / "missing.mkv"
    both = run("--list-tracks", "--json", source, missing)
    assert both.returncode == 1 and f"phonalis-scan: {missing}: no such file" in both.stderr
    entries = json.loads(both.stdout)["files"]
    assert entries[0]["tracks"] == phonalis.audio_tracks(source) and len(entries[0]["tracks"]) == 1
    assert entries[1] == {"file": str(missing), "error": "no such file"}


def test_six_mono_tracks_measure_as_the_five_one_wav(five_one):
    source, mxf = five_one
    [promo] = scanned("--tracks", "1-6", "--layout", "5.1", mxf)[0]["files"]
    [reference] = scanned(source)[0]["files"]
    assert figures(promo) == figures(reference)  # 24-bit PCM: to the last bit
    assert reference["layout"] == ",".join(FIVE_ONE) and promo["layout"] == "5.1"
    assert {k: promo[k] for k in ("container", "codec", "reader", "tracks")} == {
        "container": "MXF", "codec": "Raw 24-bit PCM audio", "reader": "gstreamer", "tracks": [1, 2, 3, 4, 5, 6]}
    assert {k: reference[k] for k in ("reader", "tracks")} == {"reader": "libsndfile", "tracks": [1]}
    python = phonalis.measure_file(mxf, tracks="1-6", layout="5.1")
    assert {k: getattr(python, k) for k in FIGURES} == figures(reference)
    assert (python.container, python.reader, python.tracks) == ("MXF", "gstreamer", [1, 2, 3, 4, 5, 6])
    # Alone, the first track; a track beyond the file's is an error for that file.
    assert scanned(mxf)[0]["files"][0]["channels"] == 1
    doc, stderr = scanned("--track", "7", mxf, status=1)
    assert f"phonalis-scan: {mxf}: track 7 does not exist: the file has 6 audio tracks" in stderr
    assert run("--tracks", "1-x", mxf).returncode == 2


def test_a_codec_without_a_decoder_is_named(tmp_path, song):
    # The AAC decoders out of the autoplugger's reach: the codec stays demuxable, nothing decodes it.
    env = {"GST_PLUGIN_FEATURE_RANK": "faad:NONE,fdkaacdec:NONE"}
    other = wav(sf, tmp_path / "other.wav", 2)
    doc, stderr = scanned(song, other, status=1, env=env)
    assert f"phonalis-scan: {song}: no decoder for MPEG-4 AAC in this installation" in stderr
    assert doc["files"][0] == {"file": str(song), "error": "no decoder for MPEG-4 AAC in this installation"}
    assert doc["files"][1]["integrated_lufs"] is not None
    listed = _run_with(env, "--list-tracks", song)
    assert listed.returncode == 0 and listed.stdout.splitlines()[2].split()[-2:] == ["no", "decoder"]


def mp4_tags(path):
    return {k: [bytes(v).decode() for v in values] for k, values in mutagen.File(str(path)).tags.items()
            if k.startswith("----:")}


def decoded(path):
    """The raw float samples GStreamer decodes from a file."""
    raw = path.with_suffix(".raw")
    launch(f'filesrc location="{path}" ! decodebin ! audioconvert ! audio/x-raw,format=F32LE ! '
           f'filesink location="{raw}"')
    return raw.read_bytes()


def test_mp4_files_get_replaygain_atoms_and_other_containers_are_refused(tmp_path, song, five_one):
    quiet = m4a(wav(sf, tmp_path / "quiet.wav", 2, seed=9), tmp_path / "quiet.m4a")
    _, mxf = five_one
    files = [song, quiet, mxf]
    before = {p: (decoded(p) if p.suffix == ".m4a" else None, p.read_bytes()) for p in files}
    planned, _ = scanned("--tag", "--dry-run", *files, status=3)
    assert all(p.read_bytes() == before[p][1] for p in files)  # a dry run writes nothing
    doc, stderr = scanned("--tag", *files, status=3)
    # The dry run said exactly what the run did.
    assert [{**e["tags"], "written": False} for e in doc["files"]] == [e["tags"] for e in planned["files"]]
    refusal = "tags cannot be written to this format (MXF, Raw 24-bit PCM audio;"
    assert doc["files"][2]["tags"]["written"] is False and doc["files"][2]["tags"]["error"].startswith(refusal)
    assert f"phonalis-scan: {mxf}: not tagged: {refusal}" in stderr and mxf.read_bytes() == before[mxf][1]
    for path, entry in zip(files[:2], doc["files"]):
        assert entry["tags"]["written"] is True
        gain = f"{-18.0 - entry['integrated_lufs']:.2f} dB"
        album_gain = f"{-18.0 - doc['album']['integrated_lufs']:.2f} dB"
        prefix = "----:com.apple.iTunes:replaygain_"
        assert mp4_tags(path) == {k: [v] for k, v in entry["tags"]["fields"].items()}
        assert mp4_tags(path)[prefix + "track_gain"] == [gain] and mp4_tags(path)[prefix + "album_gain"] == [album_gain]
        assert set(mp4_tags(path)) == {prefix + k for k in ("track_gain", "track_peak", "album_gain", "album_peak")}
        assert decoded(path) == before[path][0]  # the audio is as it was
    again, _ = scanned("--tag", *files[:2])
    assert [figures(e) for e in again["files"]] == [figures(e) for e in doc["files"][:2]]
    assert {p: mp4_tags(p) for p in files[:2]} == {p: mp4_tags(p) for p in files[:2]}  # replaced, not added
    assert all(len(v) == 1 for p in files[:2] for v in mp4_tags(p).values())


def wave_mask(path):
    """The dwChannelMask of a WAVE_FORMAT_EXTENSIBLE file, or None."""
    data = path.read_bytes()
    at = data.index(b"fmt ")
    return struct.unpack_from("<I", data, at + 8 + 20)[0] if data[at + 8:at + 10] == b"\xfe\xff" else None


# (input, options, copy format, the copy's name, its layout, its format and channel mask (FLAC: the
# WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment), or why it is not written)
COPIES = [
    ("song", [], [], "song.flac", "M+030,M-030", ("FLAC", None), None),
    ("promo", ["--tracks", "1-6", "--layout", "5.1"], [], "promo.flac", ",".join(FIVE_ONE), ("FLAC", None), None),
    ("promo", ["--tracks", "1-6", "--layout", "5.1"], ["--copy-format", "wav"], "promo.wav", ",".join(FIVE_ONE),
     ("WAVEX", 0x3F), None),
    ("promo", ["--tracks", "1-6"], [], "promo.flac", "-,-,-,-,-,-", ("FLAC", "0x0000"), None),
    ("promo", ["--tracks", "1-6"], ["--copy-format", "wav"], "promo.wav", None, None,
     "a WAV copy cannot keep the layout -,-,-,-,-,-"),
]


@pytest.mark.parametrize(("which", "reading", "fmt", "name", "layout", "kind", "refusal"), COPIES,
                         ids=["m4a", "mxf-5.1", "mxf-5.1-wav", "mxf-unpositioned", "mxf-unpositioned-wav"])
def test_copies_are_24_bit_flac_or_wav_keeping_the_layout(tmp_path, song, five_one, which, reading, fmt, name,
                                                          layout, kind, refusal):
    source = song if which == "song" else five_one[1]
    out = tmp_path / "out"
    doc, stderr = scanned("--normalize-to", "-23", "--output-dir", out, *reading, *fmt, source,
                          status=3 if refusal else 0)
    copy = doc["files"][0]["normalized"]
    assert copy["file"] == str(out / name)
    if refusal:
        assert copy["written"] is False and copy["error"].startswith(refusal) and refusal in stderr
        assert not (out / name).exists() and os.listdir(out) == []
        return
    assert copy["written"] is True and abs(copy["integrated_lufs"] + 23.0) < 0.01
    info = sf.info(str(out / name))
    assert (info.format, info.subtype, info.samplerate) == (kind[0], "PCM_24", 48000)
    if kind[0] == "WAVEX":
        assert wave_mask(out / name) == kind[1]
    else:
        comment = mutagen.File(str(out / name)).tags or {}
        assert (comment.get("WAVEFORMATEXTENSIBLE_CHANNEL_MASK") or [None]) == [kind[1]]
    # Measured again from the file, with its own layout: the copy's figures.
    again = scanned(out / name)[0]["files"][0]
    assert again["layout"] == layout and (again["reader"], again["tracks"]) == ("libsndfile", [1])
    assert figures(again) == figures(copy)
    # A second run finds the copy in place and leaves it.
    assert run("-q", "--normalize-to", "-23", "--output-dir", out, *reading, *fmt, source).returncode == 2
