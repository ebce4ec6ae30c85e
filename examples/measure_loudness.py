"""Measure the integrated loudness of a recording with phonalis.

    python examples/measure_loudness.py [--write-wav copy.wav]
    python examples/measure_loudness.py recording.wav

A file is read and measured by phonalis.measure_file, with the channel layout
its container gives (so a 7.1 file reads what phonalis-scan reads for it); it
may be anything the scanner reads (WAV, FLAC, Ogg, MP3, AIFF, MP4, MXF, ...).
Without a file it measures a recording made on the spot: the EBU reference
tone, a 1 kHz sine at -23 dBFS on both channels of a 20 s stereo signal at
48000 Hz, which reads -23.0 LUFS within 0.1 LU; --write-wav also writes that
recording to a 32-bit float WAV file, for other tools to read.
"""

import argparse
import math
import os
import struct
import sys
import tempfile
from pathlib import Path

import numpy as np

import phonalis

WAVE_FORMAT_IEEE_FLOAT = 0x0003


def write_float_wav(path: Path, samples: np.ndarray, rate: int) -> None:
    """Samples (frames, channels) as a 32-bit float WAV file, written beside
    `path` under a temporary name, flushed and renamed onto it, so that an
    existing file there is replaced whole or not at all."""
    data = np.ascontiguousarray(samples, "<f4").tobytes()
    channels = samples.shape[1]
    fmt = struct.pack("<HHIIHH", WAVE_FORMAT_IEEE_FLOAT, channels, rate, rate * channels * 4, channels * 4, 32)
    header = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data))
    fd, temporary = tempfile.mkstemp(prefix=f".{path.name[:32]}.", suffix=".tmp", dir=path.parent)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(b"RIFF" + struct.pack("<I", len(header) + len(data)) + header + data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def reference_tone(seconds: float = 20.0, rate: int = 48000) -> np.ndarray:
    """1 kHz at -23 dBFS on both channels of a stereo signal."""
    t = np.arange(round(seconds * rate)) / rate
    tone = (10 ** (-23 / 20) * np.sin(2 * np.pi * 1000.0 * t)).astype(np.float32)
    return np.stack([tone, tone], axis=1)


def describe(seconds: float, rate: int, channels: int) -> str:
    layout = f"{channels} channel" + ("s" if channels != 1 else "")
    return f"{seconds:.1f} s, {rate} Hz, {layout}"


def format_loudness(lufs: float) -> str:
    if math.isinf(lufs):
        return "-inf LUFS (silent: nothing above the -70 LUFS gate)"
    return f"{lufs:.2f} LUFS"


def main() -> int:
    parser = argparse.ArgumentParser(description="Measure the integrated loudness of an audio file.")
    parser.add_argument("file", nargs="?", type=Path, help="recording to measure (default: the EBU reference tone)")
    parser.add_argument("--write-wav", type=Path, metavar="PATH",
                        help="also write the built-in recording to a float WAV file")
    args = parser.parse_args()

    if args.file is not None:
        if args.write_wav is not None:
            parser.error("--write-wav writes the built-in recording, not a file's")
        try:
            result = phonalis.measure_file(args.file)
        except (OSError, ValueError) as error:
            print(f"cannot measure {args.file}: {error}", file=sys.stderr)
            return 1
        print(f"{args.file} ({describe(result.duration_s, result.sample_rate, result.channels)})")
        print(f"Integrated loudness: {format_loudness(result.integrated_lufs)}")
        return 0

    rate = 48000
    samples = reference_tone(rate=rate)
    print(f"EBU reference tone, 1 kHz stereo at -23 dBFS ({describe(len(samples) / rate, rate, 2)})")
    if args.write_wav is not None:
        try:
            write_float_wav(args.write_wav, samples, rate)
        except OSError as error:
            print(f"cannot write {args.write_wav}: {error}", file=sys.stderr)
            return 1
    lufs = phonalis.integrated_loudness(samples, rate)
    print(f"Integrated loudness: {format_loudness(lufs)}")
    verdict = "pass" if abs(lufs + 23.0) <= 0.1 else "FAIL"
    print(f"Expected -23.0 LUFS within 0.1 LU (EBU Tech 3341, case 1): {verdict}")
    return 0 if verdict == "pass" else 1


if __name__ == "__main__":
    sys.exit(main())
