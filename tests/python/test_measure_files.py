"""measure_file() and measure_files(): files read by the library's reader and
measured as programmes, on native threads, with album figures, per-file
errors and progress."""

import errno
import json
import math
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from helpers import SCAN, needs_scan
from helpers import same_figures as same

import phonalis

sf = pytest.importorskip("soundfile")

FIGURES = ["integrated_lufs", "loudness_range_lu", "range_low_lufs", "range_high_lufs", "max_momentary_lufs",
           "max_shortterm_lufs", "sample_peak_dbfs", "true_peak_dbtp", "duration_s"]


def programme(seconds: float, rate: int, channels: int, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    frames = round(seconds * rate)
    block = rate * 3 // 10
    steps = 10 ** (rng.uniform(-32, -8, size=frames // block + 1) / 20)
    return np.clip(rng.standard_normal((frames, channels)) * np.repeat(steps, block)[:frames, None], -1, 1 - 2**-15)


# name, rate, channels, subtype, dtype libsndfile's reader gives the meter
FILES = [
    ("pcm16.wav", 48000, 2, "PCM_16", "int16"),
    ("pcm24.flac", 44100, 2, "PCM_24", "int32"),
    ("float.wav", 96000, 1, "FLOAT", "float32"),
    ("double.wav", 32000, 6, "DOUBLE", "float64"),
    ("pcm16.flac", 48000, 3, "PCM_16", "int16"),
]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("files")
    paths = []
    for n, (name, rate, channels, subtype, _) in enumerate(FILES):
        path = folder / name
        sf.write(path, programme(2.5 + n, rate, channels, seed=n), rate, subtype=subtype)
        paths.append(path)
    return paths


@pytest.mark.parametrize("index", range(len(FILES)), ids=[f[0] for f in FILES])
def test_file_equals_its_samples_measured_in_memory(files, index):
    _, rate, channels, _, dtype = FILES[index]
    result = phonalis.measure_file(files[index])
    samples, _ = sf.read(files[index], dtype=dtype, always_2d=True)
    in_memory = phonalis.measure(samples, rate)
    assert [getattr(result, key) for key in FIGURES] == [getattr(in_memory, key) for key in FIGURES]
    assert (result.sample_rate, result.channels, result.frames) == (rate, channels, len(samples))
    assert result.file == str(files[index])
    assert result.container and result.encoding
    assert len(result.channel_peaks) == channels and all(p["label"] for p in result.channel_peaks)


def test_path_kinds_and_layout(files):
    by_str = phonalis.measure_file(str(files[3]))
    assert same(phonalis.measure_file(files[3]), by_str)
    assert same(phonalis.measure_file(os.fsencode(files[3])), by_str)
    named = phonalis.measure_file(files[3], layout="5.1")
    assert [p["label"] for p in named.channel_peaks] == ["L", "R", "C", "LFE", "Ls", "Rs"]
    assert phonalis.measure_file(files[3], layout=[1] * 6).integrated_lufs != by_str.integrated_lufs


def test_curves_and_options_as_for_arrays(files):
    result = phonalis.measure_file(files[0], curves=True, curve_hop_ms=50, true_peak=False, histogram=True)
    samples, _ = sf.read(files[0], dtype="int16")
    in_memory = phonalis.measure(samples, 48000, curves=True, curve_hop_ms=50, true_peak=False, histogram=True)
    assert np.array_equal(result.curves.momentary, in_memory.curves.momentary)
    assert math.isnan(result.true_peak_dbtp)


def write_nan_file(path: Path, frame: int) -> Path:
    samples = programme(1.0, 48000, 2, seed=7).astype(np.float32)
    samples[frame, 0] = np.nan
    sf.write(path, samples, 48000, subtype="FLOAT")
    return path


def write_truncated_file(path):
    """A WAV whose header promises 0.5 s, of which the file holds 0.45 s."""
    sf.write(path, np.full((24000, 2), 0.1), 48000, subtype="PCM_16")
    path.write_bytes(path.read_bytes()[: 44 + 21600 * 4])
    return path


# name, how to make it, exception of measure_file (an AudioFileError: its
# errno), the reason in the batch
BAD_FILES = [
    ("missing.wav", lambda p: p, errno.ENOENT, "no such file"),
    ("missing/x.wav", lambda p: p, errno.ENOENT, "no such file"),
    ("folder.wav", lambda p: (p.mkdir(), p)[1], errno.EISDIR, "is a folder"),
    ("empty.wav", lambda p: (p.write_bytes(b""), p)[1], errno.ENODATA, "empty file"),
    ("garbage.wav", lambda p: (p.write_bytes(b"not audio " * 100), p)[1], errno.EINVAL,
     "not an audio file libsndfile or GStreamer can read (This appears to be a text file)"),
    ("nan.wav", lambda p: write_nan_file(p, 24000), ValueError, "NaN or infinite sample at 0.500 s (frame 24000)"),
    ("slow.wav", lambda p: (sf.write(p, np.zeros(3000), 3000), p)[1], ValueError,
     "the K-weighting filter is unstable at 3000 Hz; resample to at least 3364 Hz"),
    ("truncated.wav", lambda p: write_truncated_file(p), errno.EIO,
     "truncated: the header promises 24000 frames, 21600 were read"),
]


@pytest.mark.parametrize(("name", "make", "error", "reason"), BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_a_bad_file_raises_alone_and_is_reported_in_a_batch(tmp_path, files, name, make, error, reason):
    bad = make(tmp_path / name)
    if isinstance(error, int):
        # As open() raises: errno, strerror and filename, the path as given.
        with pytest.raises(phonalis.AudioFileError) as raised:
            phonalis.measure_file(bad)
        assert isinstance(raised.value, OSError)
        assert (raised.value.errno, raised.value.strerror, raised.value.filename) == (error, reason, str(bad))
        assert str(raised.value) == f"[Errno {error}] {reason}: {str(bad)!r}"
        with pytest.raises(phonalis.AudioFileError) as raised:
            phonalis.measure_file(os.fsencode(bad))
        assert raised.value.filename == os.fsencode(bad)
    else:
        with pytest.raises(error) as raised:
            phonalis.measure_file(bad)
        assert str(raised.value).startswith(f"{bad}: {reason}")
    results, album = phonalis.measure_files([files[0], bad, files[1]])
    assert results[1].file == str(bad) and results[1].error.startswith(reason)
    assert math.isnan(results[1].integrated_lufs) and results[1].too_short is False
    assert same(results[0], phonalis.measure_file(files[0])) and same(results[2], phonalis.measure_file(files[1]))
    assert album.files == 2


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_file_is_permission_denied(tmp_path, files):
    locked = tmp_path / "locked.wav"
    locked.write_bytes(files[0].read_bytes())
    locked.chmod(0)
    with pytest.raises(phonalis.AudioFileError) as raised:
        phonalis.measure_file(locked)
    assert (raised.value.errno, raised.value.strerror) == (errno.EACCES, "permission denied")


class _FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("path", ["a\0b.wav", b"a\0b.wav", _FsPath("a\0b.wav")], ids=["str", "bytes", "PathLike"])
def test_a_nul_in_a_path_is_a_value_error(tmp_path, monkeypatch, files, path):
    # Not the file before the NUL: the system would take the path up to it.
    (tmp_path / "a").write_bytes(files[0].read_bytes())
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        phonalis.measure_file(path)
    with pytest.raises(ValueError, match=r"^embedded null byte in paths\[1\]$"):
        phonalis.measure_files([files[0], path])


@pytest.mark.parametrize(("workers", "decode_ahead"), [(None, True), (1, True), (2, False), (16, True)])
def test_batch_equals_one_by_one_in_input_order(files, workers, decode_ahead):
    paths = [files[i] for i in (4, 0, 3, 1, 2, 0)]
    results, album = phonalis.measure_files(paths, workers=workers, album=False, decode_ahead=decode_ahead)
    assert album is None
    assert [r.file for r in results] == [str(p) for p in paths]
    assert all(same(r, phonalis.measure_file(p, decode_ahead=not decode_ahead)) for r, p in zip(results, paths))


def test_album_pools_the_files(files):
    results, album = phonalis.measure_files(files)
    assert album.files == len(files) and album.file is None
    assert album.duration_s == pytest.approx(sum(r.duration_s for r in results))
    assert album.frames == sum(r.frames for r in results)
    for key in ("max_momentary_lufs", "max_shortterm_lufs", "sample_peak_dbfs", "true_peak_dbtp"):
        assert getattr(album, key) == max(getattr(r, key) for r in results)
    levels = [r.integrated_lufs for r in results]
    assert min(levels) < album.integrated_lufs < max(levels)
    assert album.integrated_lufs != pytest.approx(np.mean(levels), abs=0.05)  # not an average of the files
    assert album.as_dict()["files"] == len(files)
    assert album.state == phonalis.merge_states(r.state for r in results)
    # A merged block-list state sums its concatenated blocks in one run, the album
    # meter by meter: the two agree but for rounding.
    assert album.state.integrated() == pytest.approx(album.integrated_lufs, rel=1e-14)
    assert phonalis.measure_files([])[1] is None


@pytest.mark.parametrize("histogram", [False, True])
def test_album_equals_the_meters_combined(files, histogram):
    _, album = phonalis.measure_files(files[:3], histogram=histogram)
    meters = []
    for path, (_, rate, channels, _, dtype) in zip(files[:3], FILES):
        meter = phonalis.Meter(rate, channels, histogram=histogram)
        meter.add(sf.read(path, dtype=dtype, always_2d=True)[0])
        meters.append(meter)
    assert album.integrated_lufs == phonalis.Meter.combined_integrated(meters)
    assert album.loudness_range_lu == phonalis.Meter.combined_loudness_range(meters)
    assert phonalis.Meter.combined_integrated(meters[:1]) == meters[0].integrated()
    with pytest.raises(ValueError, match=r"^combined_loudness_range\(\) needs meters that all use histogram"):
        phonalis.Meter.combined_loudness_range([meters[0], phonalis.Meter(48000, 2, histogram=not histogram)])
    with pytest.raises(ValueError, match=r"meter 1 was not$"):
        phonalis.Meter.combined_integrated([meters[0], phonalis.Meter(48000, 2, mode=phonalis.Mode.RANGE)])
    with pytest.raises(TypeError, match="^meters must hold phonalis.Meter objects, got int$"):
        phonalis.Meter.combined_integrated([meters[0], 3])


def test_progress_is_reported_on_the_calling_thread(files):
    calls = []
    phonalis.measure_files(files, workers=2, progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (len(files), len(files))
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)


def test_an_exception_in_progress_stops_the_batch(files):
    def fail(done, total):
        raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        phonalis.measure_files(files * 4, workers=2, progress=fail)


def test_names_that_are_not_utf8(tmp_path, files):
    odd = os.fsencode(tmp_path) + b"/lat\xe9.wav"
    with open(odd, "wb") as copy:
        copy.write(files[0].read_bytes())
    [result], _ = phonalis.measure_files([odd])
    assert result.file == os.fsdecode(odd)
    assert same(phonalis.measure_file(odd), result)


def test_argument_errors(files):
    with pytest.raises(ValueError, match=r"^workers must be 1 or more \(None: one per core\), got 0$"):
        phonalis.measure_files(files, workers=0)
    with pytest.raises(ValueError, match="^curve_hop_ms must be 1 to 60000 ms, got 0$"):
        phonalis.measure_file(files[0], curves=True, curve_hop_ms=0)
    with pytest.raises(ValueError, match="the layout gives 6 channels, the file has 2$"):
        phonalis.measure_file(files[0], layout="5.1")


@needs_scan
def test_equal_to_the_scanner_to_the_last_digit(files):
    done = subprocess.run([str(SCAN), "--json", "--channels", *map(str, files)], capture_output=True, text=True,
                          timeout=300, check=True)
    doc = json.loads(done.stdout)
    results, album = phonalis.measure_files(files)

    def as_json(entry: dict, keys) -> dict:
        """The entry as the scanner's JSON has it: its keys, minus infinity as null."""
        return {k: (None if isinstance(v, float) and math.isinf(v) else v) for k, v in entry.items() if k in keys}

    for result, scanned in zip(results, doc["files"]):
        assert set(scanned) <= set(result.as_dict())
        assert as_json(result.as_dict(), scanned) == scanned
    assert set(doc["album"]) <= set(album.as_dict())
    assert as_json(album.as_dict(), doc["album"]) == doc["album"]


# An endless 16-bit stereo WAV stream on standard output.
ENDLESS_WAV = r"""
import struct, sys
import numpy as np
out = sys.stdout.buffer
out.write(b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE")
out.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16))
out.write(b"data" + struct.pack("<I", 0xFFFFFFFF))
block = (np.random.default_rng(1).standard_normal((48000, 2)) * 3000).astype("<i2").tobytes()
try:
    while True:
        out.write(block)
except (BrokenPipeError, OSError):
    pass
"""

MEASURING = r"""
import sys
import phonalis
print("measuring", flush=True)
try:
    phonalis.measure_file("-")
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_ctrl_c_stops_a_long_measurement():
    writer = subprocess.Popen([sys.executable, "-c", ENDLESS_WAV], stdout=subprocess.PIPE)
    child = subprocess.Popen([sys.executable, "-c", MEASURING], stdin=writer.stdout, stdout=subprocess.PIPE, text=True)
    writer.stdout.close()
    try:
        assert child.stdout.readline() == "measuring\n"
        time.sleep(0.5)  # well into the stream
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
        assert out == "interrupted\n"
        assert child.returncode == 0
    finally:
        child.kill()
        writer.kill()
        writer.wait()


FIFO_MEASURING = r"""
import sys
import phonalis
try:
    if sys.argv[2] == "measure_file":
        phonalis.measure_file(sys.argv[1])
    else:
        phonalis.measure_files([sys.argv[1]])
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def holds_open(pid: int, path: Path) -> bool:
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == str(path) for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def open_for_writing(path: Path, seconds: float) -> int:
    """The FIFO opened for writing once its reader is there."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


@pytest.mark.parametrize("function", ["measure_file", "measure_files"])
@pytest.mark.parametrize("writer", ["none", "stalled"])
def test_ctrl_c_stops_a_fifo_that_sends_nothing(tmp_path, files, function, writer):
    # A FIFO without a writer blocks a plain open(2); one whose writer sent
    # the start of a WAV and then stalls blocks a plain read(2).
    fifo = tmp_path / "stream.wav"
    os.mkfifo(fifo)
    child = subprocess.Popen([sys.executable, "-c", FIFO_MEASURING, str(fifo), function], stdout=subprocess.PIPE,
                             text=True)
    fd = None
    try:
        deadline = time.monotonic() + 30
        while not holds_open(child.pid, fifo):
            assert time.monotonic() < deadline and child.poll() is None
            time.sleep(0.01)
        if writer == "stalled":
            fd = open_for_writing(fifo, 30)
            os.write(fd, files[0].read_bytes()[:20000])
            time.sleep(0.2)  # the header read and the first blocks measured
        start = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        assert time.monotonic() - start < 1.0
        child.wait(timeout=30)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
        if fd is not None:
            os.close(fd)
