"""Times phonalis-scan on long files and sets it against its two stages.

For a 600 s stereo and a 600 s 5.1 float WAV at 48 kHz (made on first use in a
temporary folder), with and without true peak, it prints the scanner's wall
time and frames per second, the time of decoding alone (libsndfile reading
the file into memory) and of measuring alone (addFrames on the decoded
samples, in the scanner's mode), and the ratio of the wall time to the larger
of the two: decoding and measuring run at the same time, so the ratio stays
near 1 rather than near their sum. Prints figures only; asserts nothing.

    python benchmarks/scan_bench.py [--seconds 600] [--build build]

The stage timer phonalis-scan-stages is built next to phonalis-scan.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
RATE = 48000


def write_float_wav(path, seconds, channels, seed):
    """A float32 WAV of noise at a steady moderate level, written in chunks."""
    frames = seconds * RATE
    block = channels * 4
    header = (
        b"RIFF" + struct.pack("<I", 36 + frames * block) + b"WAVE"
        + b"fmt " + struct.pack("<IHHIIHH", 16, 3, channels, RATE, RATE * block, block, 32)
        + b"data" + struct.pack("<I", frames * block)
    )
    rng = np.random.default_rng(seed)
    with open(path, "wb") as out:
        out.write(header)
        for start in range(0, frames, 10 * RATE):
            n = min(10 * RATE, frames - start)
            out.write((0.1 * rng.standard_normal((n, channels))).astype("<f4").tobytes())


def best_of(runs, fn):
    return min(fn() for _ in range(runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=600)
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    parser.add_argument("--runs", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()
    scan = Path(os.environ.get("PHONALIS_SCAN", args.build / "tools" / "scan" / "phonalis-scan"))
    stages = scan.parent / "phonalis-scan-stages"
    for tool in (scan, stages):
        if not tool.is_file():
            sys.exit(f"{tool} not built")

    with tempfile.TemporaryDirectory() as folder:
        print(f"{'file':<16}{'true peak':<11}{'wall s':>8}{'Mframes/s':>11}{'decode s':>10}{'measure s':>11}"
              f"{'wall / max':>12}{'sum / max':>11}")
        for name, channels in (("stereo", 2), ("5.1", 6)):
            path = Path(folder) / f"{name}.wav"
            write_float_wav(path, args.seconds, channels, seed=channels)
            stage = [json.loads(subprocess.run([str(stages), str(path)], capture_output=True, text=True,
                                               check=True).stdout) for _ in range(args.runs)]
            decode = min(s["decode_s"] for s in stage)
            for true_peak in (True, False):
                measure = min(s["measure_s" if true_peak else "measure_no_true_peak_s"] for s in stage)
                command = [str(scan), "--quiet", *([] if true_peak else ["--no-true-peak"]), str(path)]

                def wall():
                    start = time.perf_counter()
                    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
                    return time.perf_counter() - start

                seconds = best_of(args.runs, wall)
                frames = stage[0]["frames"]
                slowest = max(decode, measure)
                print(f"{name + ' ' + str(args.seconds) + ' s':<16}{'yes' if true_peak else 'no':<11}"
                      f"{seconds:>8.3f}{frames / seconds / 1e6:>11.1f}{decode:>10.3f}{measure:>11.3f}"
                      f"{seconds / slowest:>12.2f}{(decode + measure) / slowest:>11.2f}")
            os.unlink(path)


if __name__ == "__main__":
    main()
