"""The example script: its WAV reader and the built-in reference tone."""

import importlib.util
import struct
import wave
from pathlib import Path

import numpy as np
import pytest

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "measure_loudness.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("measure_loudness", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Full-scale codes of each width, and the float each must become.
PCM_CASES = [
    (1, np.array([[0, 255], [128, 192]], np.uint8), [[-1.0, 127 / 128], [0.0, 0.5]]),
    (2, np.array([[-32768, 32767], [0, -16384]], "<i2"), [[-1.0, 32767 / 32768], [0.0, -0.5]]),
    (4, np.array([[-(2**31), 2**30], [0, -1]], "<i4"), [[-1.0, 0.5], [0.0, -(2.0**-31)]]),
]


def write_pcm(path, width, channels, frames_bytes, rate=48000):
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(channels)
        wav.setsampwidth(width)
        wav.setframerate(rate)
        wav.writeframes(frames_bytes)


@pytest.mark.parametrize(("width", "codes", "expected"), PCM_CASES, ids=["8-bit", "16-bit", "32-bit"])
def test_reads_pcm(example, tmp_path, width, codes, expected):
    path = tmp_path / "pcm.wav"
    write_pcm(path, width, 2, codes.tobytes())
    samples, rate = example.read_wav(path)
    assert rate == 48000
    assert samples.dtype == np.float32
    np.testing.assert_array_equal(samples, np.array(expected, np.float32))


def test_reads_24_bit_pcm(example, tmp_path):
    values = np.array([-(2**23), 2**23 - 1, 0, -1, 2**22], np.int64)
    packed = b"".join(int(v).to_bytes(3, "little", signed=True) for v in values)
    path = tmp_path / "pcm24.wav"
    write_pcm(path, 3, 1, packed, rate=44100)
    samples, rate = example.read_wav(path)
    assert rate == 44100
    np.testing.assert_array_equal(samples[:, 0], (values / 2.0**23).astype(np.float32))


def float_wav(samples: np.ndarray, rate: int, extensible: bool) -> bytes:
    frames, channels = samples.shape
    bits = samples.dtype.itemsize * 8
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 0xFFFE if extensible else 3, channels, rate, rate * block, block, bits)
    if extensible:
        guid_tail = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
        fmt += struct.pack("<HHI", 22, bits, 0) + struct.pack("<H", 3) + guid_tail
    data = samples.astype(samples.dtype.newbyteorder("<")).tobytes()
    odd = b"\x01"  # an odd-sized chunk before the data, padded to even size
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"junk" + struct.pack("<I", 1) + odd + b"\x00"
    chunks += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("extensible", [False, True], ids=["plain", "extensible"])
def test_reads_float(example, tmp_path, dtype, extensible):
    samples = np.array([[0.25, -0.5], [1.0, -1.0], [0.1, 0.0]], dtype)
    path = tmp_path / "float.wav"
    path.write_bytes(float_wav(samples, 96000, extensible))
    read, rate = example.read_wav(path)
    assert rate == 96000
    np.testing.assert_array_equal(read, samples.astype(np.float32))


def test_rejects_other_files(example, tmp_path):
    path = tmp_path / "text.wav"
    path.write_bytes(b"not a wave file at all")
    with pytest.raises(ValueError, match="not a RIFF WAVE file"):
        example.read_wav(path)


def test_reference_tone(example, monkeypatch, capsys):
    monkeypatch.setattr("sys.argv", ["measure_loudness.py"])
    assert example.main() == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "EBU reference tone, 1 kHz stereo at -23 dBFS (20.0 s, 48000 Hz, 2 channels)"
    assert lines[1].startswith("Integrated loudness: -2")
    assert lines[2].endswith(": pass")


def test_measures_a_file(example, tmp_path, monkeypatch, capsys):
    tone = example.reference_tone(seconds=3.0)
    path = tmp_path / "tone.wav"
    write_pcm(path, 2, 2, np.round(tone * 32767).astype("<i2").tobytes())
    monkeypatch.setattr("sys.argv", ["measure_loudness.py", str(path)])
    assert example.main() == 0
    out = capsys.readouterr().out
    assert f"{path} (3.0 s, 48000 Hz, 2 channels)" in out
    assert "Integrated loudness: -2" in out
