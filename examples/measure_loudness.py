"""Measure the integrated loudness of a recording with phonalis.

    python examples/measure_loudness.py [--write-wav copy.wav] [recording.wav]

Reads 8-, 16-, 24- and 32-bit PCM and 32- or 64-bit float WAV files. Without
a file it measures a recording made on the spot: the EBU reference tone, a
1 kHz sine at -23 dBFS on both channels of a 20 s stereo signal at 48000 Hz,
which reads -23.0 LUFS within 0.1 LU. --write-wav also writes the recording
measured to a 32-bit float WAV file, for other tools to read.
"""

import argparse
import math
import struct
import sys
import wave
from pathlib import Path

import numpy as np

import phonalis

WAVE_FORMAT_PCM = 0x0001
WAVE_FORMAT_IEEE_FLOAT = 0x0003
WAVE_FORMAT_EXTENSIBLE = 0xFFFE


def pcm_to_float32(data: bytes, sample_width: int, channels: int) -> np.ndarray:
    """Integer PCM frames as float32 in [-1, 1), shaped (frames, channels)."""
    if sample_width == 1:  # 8-bit WAV is unsigned
        samples = (np.frombuffer(data, np.uint8).astype(np.float32) - 128.0) / 128.0
    elif sample_width == 2:
        samples = np.frombuffer(data, "<i2").astype(np.float32) / 2.0**15
    elif sample_width == 3:
        triples = np.frombuffer(data, np.uint8).reshape(-1, 3).astype(np.int32)
        # Put the three bytes in the top of an int32, then shift back with sign.
        packed = (triples[:, 0] << 8) | (triples[:, 1] << 16) | (triples[:, 2] << 24)
        samples = (packed >> 8).astype(np.float32) / 2.0**23
    elif sample_width == 4:
        samples = np.frombuffer(data, "<i4").astype(np.float32) / 2.0**31
    else:
        raise ValueError(f"unsupported PCM sample width: {8 * sample_width} bits")
    return samples.reshape(-1, channels)


def read_float_wav(path: Path) -> tuple[np.ndarray, int]:
    """A float WAV file read chunk by chunk, which the wave module refuses."""
    raw = path.read_bytes()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path} is not a RIFF WAVE file")
    fmt, data, offset = None, None, 12
    while offset + 8 <= len(raw):
        chunk_id, size = struct.unpack_from("<4sI", raw, offset)
        body = raw[offset + 8 : offset + 8 + size]
        if chunk_id == b"fmt ":
            fmt = body
        elif chunk_id == b"data":
            data = body
        offset += 8 + size + (size & 1)  # chunks are padded to even sizes
    if fmt is None or data is None:
        raise ValueError(f"{path} lacks a fmt or data chunk")
    tag, channels, rate, _, _, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == WAVE_FORMAT_EXTENSIBLE and len(fmt) >= 26:
        tag = struct.unpack_from("<H", fmt, 24)[0]  # first two bytes of the sub-format GUID
    if tag != WAVE_FORMAT_IEEE_FLOAT or bits not in (32, 64):
        raise ValueError(f"{path}: unsupported WAV format (tag 0x{tag:04x}, {bits} bits)")
    dtype = "<f4" if bits == 32 else "<f8"
    usable = len(data) - len(data) % (channels * bits // 8)
    samples = np.frombuffer(data[:usable], dtype).astype(np.float32)
    return samples.reshape(-1, channels), rate


def read_wav(path: Path) -> tuple[np.ndarray, int]:
    """Samples as float32 (frames, channels) and the sample rate."""
    try:
        with wave.open(str(path), "rb") as wav:
            frames = wav.readframes(wav.getnframes())
            return pcm_to_float32(frames, wav.getsampwidth(), wav.getnchannels()), wav.getframerate()
    except wave.Error:
        return read_float_wav(path)


def write_float_wav(path: Path, samples: np.ndarray, rate: int) -> None:
    """Samples (frames, channels) as a 32-bit float WAV file."""
    data = np.ascontiguousarray(samples, "<f4").tobytes()
    channels = samples.shape[1]
    fmt = struct.pack("<HHIIHH", WAVE_FORMAT_IEEE_FLOAT, channels, rate, rate * channels * 4, channels * 4, 32)
    header = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data))
    path.write_bytes(b"RIFF" + struct.pack("<I", len(header) + len(data)) + header + data)


def reference_tone(seconds: float = 20.0, rate: int = 48000) -> np.ndarray:
    """1 kHz at -23 dBFS on both channels of a stereo signal."""
    t = np.arange(round(seconds * rate)) / rate
    tone = (10 ** (-23 / 20) * np.sin(2 * np.pi * 1000.0 * t)).astype(np.float32)
    return np.stack([tone, tone], axis=1)


def describe(samples: np.ndarray, rate: int) -> str:
    frames, channels = samples.shape
    layout = f"{channels} channel" + ("s" if channels != 1 else "")
    return f"{frames / rate:.1f} s, {rate} Hz, {layout}"


def format_loudness(lufs: float) -> str:
    if math.isinf(lufs):
        return "-inf LUFS (silent: nothing above the -70 LUFS gate)"
    return f"{lufs:.2f} LUFS"


def main() -> int:
    parser = argparse.ArgumentParser(description="Measure the integrated loudness of a WAV file.")
    parser.add_argument("wav", nargs="?", type=Path, help="recording to measure (default: the EBU reference tone)")
    parser.add_argument("--write-wav", type=Path, metavar="PATH", help="also write the recording to a float WAV file")
    args = parser.parse_args()

    if args.wav is None:
        rate = 48000
        samples = reference_tone(rate=rate)
        name = "EBU reference tone, 1 kHz stereo at -23 dBFS"
    else:
        try:
            samples, rate = read_wav(args.wav)
        except (OSError, ValueError, EOFError) as error:
            print(f"cannot read {args.wav}: {error}", file=sys.stderr)
            return 1
        name = str(args.wav)

    print(f"{name} ({describe(samples, rate)})")
    if args.write_wav is not None:
        try:
            write_float_wav(args.write_wav, samples, rate)
        except OSError as error:
            print(f"cannot write {args.write_wav}: {error}", file=sys.stderr)
            return 1
    try:
        lufs = phonalis.integrated_loudness(samples, rate)
    except ValueError as error:
        print(f"cannot measure: {error}", file=sys.stderr)
        return 1
    print(f"Integrated loudness: {format_loudness(lufs)}")
    if args.wav is None:
        verdict = "pass" if abs(lufs + 23.0) <= 0.1 else "FAIL"
        print(f"Expected -23.0 LUFS within 0.1 LU (EBU Tech 3341, case 1): {verdict}")
        return 0 if verdict == "pass" else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
