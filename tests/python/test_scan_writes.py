"""phonalis-scan's writes to users' files (--tag, --output-dir copies) as transactions.

Signals, kill -9, full file systems, damaged and streamed headers, channel masks, hard and symbolic
links: the file written is either the old one or the new one, and nothing is reported as written
unless it is in place. The executable is found as in helpers.py.
"""

import json
import os
import re
import shutil
import signal
import struct
import subprocess
import time

import numpy as np
import pytest
from helpers import SCAN, leftovers, needs_scan, open_for_writing, programme, run, wav_header, write_raw_wav
from helpers import scanned_with_stderr as scanned

sf = pytest.importorskip("soundfile")

mutagen = pytest.importorskip("mutagen")

pytestmark = needs_scan

RATE = 48000
TEMPORARY = re.compile(r"^\..*\.phonalis-[0-9a-z]{6}\.tmp$")


def decoded(path):
    return sf.read(str(path), dtype="int32")[0]


def noise16(seconds, channels=2, seed=3):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((int(seconds * RATE), channels)) * 3000).astype("<i2")


def wav_with_id3_before_data(path, samples):
    """A 16-bit WAV with an ID3v2 tag in an 'id3 ' chunk before 'data', as some taggers leave it."""
    frame = b"TIT2" + struct.pack(">I", 5) + b"\0\0" + b"\0Take"
    tag = b"ID3\x03\x00\x00" + bytes([0, 0, 0, len(frame) + 1]) + frame + b"\0"  # one byte of padding: even
    header = wav_header(samples.shape[1], RATE, samples.shape[0])
    data_at = header.index(b"data")
    body = header[12:data_at] + b"id3 " + struct.pack("<I", len(tag)) + tag + header[data_at:]
    path.write_bytes(b"RIFF" + struct.pack("<I", 4 + len(body) + samples.nbytes) + b"WAVE" + body + samples.tobytes())
    return path


# --- signals and kill -9 during tagging --------------------------------------------------------

@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """About 50 MB each: a FLAC of noise, and a WAV with an ID3 chunk before its data."""
    folder = tmp_path_factory.mktemp("large")
    flac = folder / "large.flac"
    sf.write(str(flac), noise16(150), RATE, subtype="PCM_16")
    wav = wav_with_id3_before_data(folder / "large.wav", noise16(270, seed=4))
    return {"flac": flac, "wav": wav}


def delivered(process, sig):
    """Sends `sig` and waits until the process took it: two SIGINTs pending at once would be one."""
    process.send_signal(sig)
    bit = 1 << (sig - 1)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as status:
                pending = {line.split(":")[0]: int(line.split()[1], 16) for line in status
                           if line.startswith(("ShdPnd", "SigPnd"))}
        except OSError:
            return
        if not (pending.get("ShdPnd", 0) | pending.get("SigPnd", 0)) & bit:
            return


SIGNALS = {
    "sigterm": ([signal.SIGTERM], 143),
    "sigint-twice": ([signal.SIGINT, signal.SIGINT], 130),
    "kill-9": ([signal.SIGKILL], -9),
}


@pytest.mark.parametrize("kind", ["flac", "wav"])
@pytest.mark.parametrize("moment", ["copying", "tagging"])
@pytest.mark.parametrize("how", list(SIGNALS))
def test_a_signal_during_tagging_leaves_the_old_file_or_the_new(tmp_path, large, kind, moment, how):
    path = tmp_path / large[kind].name
    shutil.copyfile(large[kind], path)
    before = decoded(path)
    original = path.read_bytes()
    signals, status = SIGNALS[how]
    with subprocess.Popen([str(SCAN), "--json", "-q", "--tag", str(path)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as scan:
        deadline = time.monotonic() + 60
        temporary = None
        while time.monotonic() < deadline and scan.poll() is None:
            temporary = open_for_writing(scan.pid, tmp_path)
            # "tagging": the copy is complete and the tagging library works on it, or it is checked.
            if temporary and (moment == "copying" or os.path.getsize(temporary) >= len(original)):
                break
            temporary = None
        assert temporary, "the scanner never had its temporary open for writing"
        for s in signals:
            delivered(scan, s)
        out, err = scan.communicate(timeout=60)
    assert scan.returncode == status, err
    np.testing.assert_array_equal(decoded(path), before)
    if how == "kill-9":
        assert all(TEMPORARY.match(name) for name in leftovers(tmp_path))  # clearly named, if left
        return
    assert leftovers(tmp_path) == []
    doc = json.loads(out)
    assert doc["interrupted"] is True
    tags = doc["files"][0]["tags"]
    if tags["written"]:  # finished before the signal could undo it
        assert "REPLAYGAIN_TRACK_GAIN" in {k.upper().split(":")[-1] for k in mutagen.File(str(path)).tags.keys()}
    else:
        assert tags["interrupted"] is True
        assert path.read_bytes() == original


@pytest.fixture(scope="module")
def long_flacs(tmp_path_factory):
    """Four FLAC files of 40 s of noise, for copies that take long enough to be interrupted."""
    folder = tmp_path_factory.mktemp("long")
    paths = [folder / f"long-{i}.flac" for i in range(4)]
    for i, path in enumerate(paths):
        sf.write(str(path), noise16(40, seed=10 + i), RATE, subtype="PCM_16")
    return paths


@pytest.mark.parametrize("how", ["sigint", "sigint-twice", "sigterm"])
def test_a_signal_during_parallel_copies_leaves_whole_copies_only(tmp_path, long_flacs, how):
    # The first SIGINT lets the copies under way finish; a second one, or a SIGTERM, undoes them.
    signals, status = {"sigint": ([signal.SIGINT], 130), **SIGNALS}[how]
    out = tmp_path / "out"
    with subprocess.Popen([str(SCAN), "--json", "-q", "-j", "4", "--normalize-to", "-16", "--output-dir", str(out),
                           *map(str, long_flacs)], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as scan:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and scan.poll() is None and not open_for_writing(scan.pid, out):
            pass
        assert scan.poll() is None, "the scanner never had a copy's temporary open for writing"
        for s in signals:
            delivered(scan, s)
        stdout, stderr = scan.communicate(timeout=60)
    assert scan.returncode == status, stderr
    assert leftovers(out) == []
    doc = json.loads(stdout)
    assert doc["interrupted"] is True
    assert re.fullmatch(r"phonalis-scan: interrupted: (\d of 4 files measured, )?\d normalised copies written\n",
                        stderr.decode())
    written = sorted(os.path.basename(f["normalized"]["file"]) for f in doc["files"]
                     if f.get("normalized", {}).get("written"))
    assert sorted(p.name for p in out.iterdir()) == written  # each file there is reported, and whole
    for name in written:
        assert sf.info(str(out / name)).frames == 40 * RATE
    assert stderr.decode().endswith(f" {len(written)} normalised copies written\n")


# --- full file systems -------------------------------------------------------------------------

# (extension, format, subtype): every format that is tagged and copied.
WRITABLE = [
    ("flac", "FLAC", "PCM_16"),
    ("wav", "WAV", "PCM_16"),
    ("aiff", "AIFF", "PCM_16"),
    ("mp3", "MP3", "MPEG_LAYER_III"),
    ("ogg", "OGG", "VORBIS"),
    ("opus", "OGG", "OPUS"),
]


@pytest.fixture
def small_fs(tmp_path):
    """A 4 MiB tmpfs mounted for the test (root only), unmounted afterwards."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "small"
    mount.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(mount)],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def fill(folder, leave):
    """Fills the file system of `folder` up to `leave` bytes."""
    stat = os.statvfs(folder)
    free = stat.f_bavail * stat.f_frsize
    with open(folder / "filler", "wb") as filler:
        filler.write(bytes(max(0, free - leave)))


@pytest.mark.parametrize(("ext", "fmt", "subtype"), WRITABLE, ids=[w[0] for w in WRITABLE])
@pytest.mark.parametrize("write", ["tags", "copy"])
def test_a_full_file_system_is_an_error_and_loses_nothing(tmp_path, small_fs, ext, fmt, subtype, write):
    samples = 0.2 * programme(11, 10.0, RATE, 2)
    if write == "tags":
        path = small_fs / f"in.{ext}"
        sf.write(str(path), samples, RATE, format=fmt, subtype=subtype)
        fill(small_fs, path.stat().st_size // 2)  # not enough for the tagged copy
        args = ["--tag", path]
    else:
        path = tmp_path / f"in.{ext}"
        sf.write(str(path), samples, RATE, format=fmt, subtype=subtype)
        fill(small_fs, 40 * 1024)
        args = ["--normalize-to", "-23", "--output-dir", small_fs / "out", path]
    original = path.read_bytes()
    doc, stderr = scanned(*args, status=3)
    entry = doc["files"][0]
    if write == "tags":
        assert entry["tags"]["written"] is False and entry["tags"]["error"]
        assert "not tagged" in stderr
    else:
        assert entry["normalized"]["written"] is False and entry["normalized"]["error"]
        assert "not written" in stderr
        assert not (small_fs / "out" / path.name).exists()
    assert path.read_bytes() == original
    assert leftovers(path.parent) == [] and leftovers(small_fs) == []


# --- headers the reader does not trust -----------------------------------------------------------

def _streamed(data):
    data[4:8] = b"\xff\xff\xff\xff"
    at = data.index(b"data")
    data[at + 4:at + 8] = b"\xff\xff\xff\xff"
    return data


def _wrong_riff_size(data):
    data[4:8] = struct.pack("<I", 1234)
    return data


def _truncated(data):
    return data[: len(data) * 9 // 10]


UNTRUSTED = [
    ("streamed", _streamed, 0, "its sizes are those of a stream (0xFFFFFFFF)"),
    ("riff-size", _wrong_riff_size, 0, "its RIFF size is 1234 bytes"),
    ("truncated", _truncated, 1, "truncated: the header promises 240000 frames, 215998 were read"),
]


@pytest.mark.parametrize(("case", "damage", "measured_status", "reason"), UNTRUSTED, ids=[u[0] for u in UNTRUSTED])
def test_files_with_untrusted_headers_are_not_rewritten(tmp_path, case, damage, measured_status, reason):
    path = tmp_path / f"{case}.wav"
    sf.write(str(path), noise16(5), RATE, subtype="PCM_16")
    path.write_bytes(bytes(damage(bytearray(path.read_bytes()))))
    original = path.read_bytes()
    for args in (["--tag"], ["--tag", "--dry-run"], ["--normalize-to", "-23", "--output-dir", tmp_path / "out"]):
        result = run("--json", "-q", *args, path)
        entry = json.loads(result.stdout)["files"][0]
        if measured_status == 1:  # a short read: an error of its own, left out of everything
            assert result.returncode == 1 and entry["truncated"] is True and entry["error"] == reason
        else:
            assert result.returncode == 3, result.stderr
            written = entry["tags"] if "--tag" in args else entry["normalized"]
            assert written["written"] is False
            assert written["error"].startswith("its header does not describe the file")
            assert reason in written["error"]
        assert path.read_bytes() == original
    assert not (tmp_path / "out" / path.name).exists()


# --- channel layouts through copies ---------------------------------------------------------------

@pytest.mark.parametrize("mask", [0x63F, 0x60F, 0x104, 0x3F, 0x33, 0x4, 0x3FFFF])
def test_copies_keep_the_channel_mask(tmp_path, mask):
    channels = bin(mask).count("1")
    source = write_raw_wav(tmp_path / "in.wav", noise16(4, channels, seed=mask), RATE, mask=mask)
    doc, _ = scanned("--normalize-to", "-23", "--output-dir", tmp_path / "out", source)
    copy = doc["files"][0]["normalized"]
    assert copy["written"] is True
    assert abs(copy["integrated_lufs"] + 23) <= 0.05  # weighed with the input's layout
    raw = (tmp_path / "out" / "in.wav").read_bytes()
    fmt = raw.index(b"fmt ")
    assert struct.unpack_from("<H", raw, fmt + 8)[0] == 0xFFFE
    assert struct.unpack_from("<I", raw, fmt + 8 + 20)[0] == mask


def test_a_channel_mask_no_copy_can_carry_is_refused(tmp_path):
    # Bit 31 is no loudspeaker position that libsndfile writes.
    source = write_raw_wav(tmp_path / "in.wav", noise16(2, 2), RATE, mask=0x80000001)
    doc, stderr = scanned("--normalize-to", "-23", "--output-dir", tmp_path / "out", source, status=3)
    assert "channel" in doc["files"][0]["normalized"]["error"]
    assert not (tmp_path / "out" / "in.wav").exists()


# --- what tagging keeps, and what it refuses --------------------------------------------------

def test_tagging_keeps_permissions_times_links_and_says_what_it_does(tmp_path):
    plain = tmp_path / "plain.flac"
    sf.write(str(plain), 0.1 * programme(1, 3.0, RATE, 2), RATE, subtype="PCM_16")
    plain.chmod(0o640)
    os.utime(plain, ns=(1_500_000_000_000_000_000, 1_500_000_000_123_456_789))
    inode = plain.stat().st_ino
    linked = tmp_path / "linked.flac"
    shutil.copyfile(plain, linked)
    os.link(linked, tmp_path / "other-name.flac")
    pointed = tmp_path / "pointed.flac"
    shutil.copyfile(plain, pointed)
    link = tmp_path / "link.flac"
    link.symlink_to(pointed)
    extensible = tmp_path / "x51.wav"
    sf.write(str(extensible), 0.1 * programme(2, 3.0, RATE, 6), RATE, format="WAVEX", subtype="PCM_24")
    caf = tmp_path / "x.caf"
    sf.write(str(caf), 0.1 * programme(3, 3.0, RATE, 2), RATE, format="CAF", subtype="PCM_16")
    short = tmp_path / "short.flac"
    sf.write(str(short), 0.1 * programme(4, 0.3, RATE, 2), RATE, subtype="PCM_16")
    files = [plain, linked, link, extensible, caf, short]

    dry, dry_err = scanned("--tag", "--dry-run", *files, status=3)
    real, real_err = scanned("--tag", *files, status=3)
    assert dry_err == real_err  # the dry run says exactly what the run does
    outcome = [(t.get("error"), t.get("note")) for t in (f["tags"] for f in real["files"])]
    assert outcome == [(t.get("error"), t.get("note")) for t in (f["tags"] for f in dry["files"])]
    assert [f["tags"]["written"] for f in real["files"]] == [True, False, True, True, False, False]
    assert "2 hard links" in outcome[1][0] and "--tag-in-place" in outcome[1][0]
    assert "tags cannot be written to this format (CAF" in outcome[4][0]
    assert outcome[5] == (None, "nothing to tag: silence or under 400 ms")
    assert f"phonalis-scan: {short}: note: not tagged: nothing to tag" in real_err

    st = plain.stat()
    assert (st.st_mode & 0o7777, st.st_mtime_ns) == (0o640, 1_500_000_000_123_456_789)
    assert st.st_ino != inode  # replaced by the tagged copy
    assert link.is_symlink() and "REPLAYGAIN_TRACK_GAIN" in mutagen.File(str(pointed)).tags
    assert any(k.endswith("REPLAYGAIN_TRACK_GAIN") for k in mutagen.File(str(extensible)).tags.keys())

    # In place on request: the hard links stay one file.
    scanned("--tag", "--tag-in-place", linked)
    assert os.path.samefile(linked, tmp_path / "other-name.flac")
    assert "REPLAYGAIN_TRACK_GAIN" in mutagen.File(str(tmp_path / "other-name.flac")).tags
    # --touch: the time of tagging.
    scanned("--tag", "--touch", plain)
    assert plain.stat().st_mtime_ns > 1_600_000_000_000_000_000
    assert leftovers(tmp_path) == []


def test_standard_input_cannot_be_tagged(tmp_path):
    result = run("-q", "--tag", "-")
    assert result.returncode == 2
    assert "phonalis-scan: --tag cannot tag standard input: name the file" in result.stderr


# --- Opus: R128 gains only, relative to the header's output gain ---------------------------

def ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def with_output_gain(data, q78):
    """The Ogg Opus bytes with the OpusHead output gain set (its page's CRC made again)."""
    data = bytearray(data)
    head = data.index(b"OpusHead")
    struct.pack_into("<h", data, head + 16, q78)
    segments = data[26]
    page_end = 27 + segments + sum(data[27:27 + segments])
    data[22:26] = b"\0\0\0\0"
    struct.pack_into("<I", data, 22, ogg_crc(bytes(data[:page_end])))
    return bytes(data)


def test_opus_gets_r128_gains_relative_to_its_output_gain_and_no_replaygain(tmp_path):
    plain = tmp_path / "plain.opus"
    sf.write(str(plain), 0.1 * programme(8, 4.0, RATE, 2), RATE, format="OGG", subtype="OPUS")
    gained = tmp_path / "gained.opus"
    gained.write_bytes(with_output_gain(plain.read_bytes(), 6 * 256))  # +6 dB in the header
    tags = mutagen.File(str(gained))
    tags["REPLAYGAIN_TRACK_GAIN"] = "-3.00 dB"
    tags["replaygain_album_peak"] = "0.5"
    tags.save()
    doc, _ = scanned("--tag", plain, gained)
    loudness = [f["integrated_lufs"] for f in doc["files"]]
    # libsndfile applies the output gain when decoding: the file is measured as a player plays it,
    # and the R128 gains (RFC 7845, section 5.2.1) come on top of the output gain.
    assert loudness[1] - loudness[0] == pytest.approx(6.0, abs=0.05)
    for path, lufs in zip((plain, gained), loudness):
        comments = mutagen.File(str(path)).tags
        assert int(comments["R128_TRACK_GAIN"][0]) == round(256 * (-23 - lufs))
        assert not [k for k in comments.keys() if k.upper().startswith("REPLAYGAIN")]
    gains = [int(mutagen.File(str(p)).tags["R128_TRACK_GAIN"][0]) for p in (plain, gained)]
    assert gains[0] - gains[1] == pytest.approx(6 * 256, abs=13)
