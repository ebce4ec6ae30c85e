"""Throughput of phonalis.measure_many and phonalis.measure_files.

    pip install .[bench]          # pyloudnorm, for the comparison
    python benchmarks/python_batches.py [--clips 2000] [--rounds 5] [--files 200] [--file-seconds 60] [--scan PATH]

measure_many: stereo clips of 10 s at 48000 Hz (float32 views into one
buffer, so that memory stays small) on one worker and on all cores, a Python
loop that measures each clip with a phonalis.Meter of its own, and
pyloudnorm's integrated loudness in a plain loop over the first clips
(--pyloudnorm-clips; its rate per clip is what is compared), in --rounds
rounds of all four in turn: the ratios are medians of the rounds' ratios with
the smallest and largest in brackets. measure_files:
FLAC files of --file-seconds s written once into a temporary folder, on one
worker and on all cores, each with and without decoding ahead, and
phonalis-scan -j CORES --json on the same files when the scanner is found
(against measure_files as its default runs on all cores: without). --clips 0
skips measure_many. Prints figures only.
"""

import argparse
import os
import statistics
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import phonalis

RATE = 48000
ROOT = Path(__file__).resolve().parents[1]


def clips(count: int, seconds: float, rng: np.random.Generator) -> list[np.ndarray]:
    frames = int(seconds * RATE)
    pool = (0.1 * rng.standard_normal((frames + 997 * 64, 2))).astype(np.float32)
    return [pool[(i % 64) * 997 : (i % 64) * 997 + frames] for i in range(count)]


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def spread(values: list[float], digits: int = 2) -> str:
    """The median with the smallest and largest in brackets."""
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}, {max(values):.{digits}f}]"


def bench_many(args, cores: int, rng: np.random.Generator) -> None:
    data = clips(args.clips, 10.0, rng)
    audio_s = 10.0 * len(data)

    def meter_loop():
        # The same figures measure() gives but the maxima, from a Meter per clip.
        for clip in data:
            m = phonalis.Meter(RATE, 2, true_peak=True, loudness_range=True, integrated=True)
            m.add(clip)
            m.integrated(), m.loudness_range(), m.true_peak(), m.sample_peak()

    try:
        import pyloudnorm
        meter = pyloudnorm.Meter(RATE)
        subset = data[: args.pyloudnorm_clips]
    except ImportError:
        pyloudnorm = None
    # Rounds of the same calls in turn, so that each round's ratios come from
    # one stretch of the machine's load.
    print(f"measure_many: {len(data)} stereo clips of 10 s at {RATE} Hz, float32, {cores} cores, "
          f"{args.rounds} rounds, load average {os.getloadavg()[0]:.1f}")
    one, every, loop, theirs = [], [], [], []
    for _ in range(args.rounds):
        one.append(timed(lambda: phonalis.measure_many(data, RATE, workers=1)))
        loop.append(timed(meter_loop))
        every.append(timed(lambda: phonalis.measure_many(data, RATE)))
        if pyloudnorm is not None:
            theirs.append(timed(lambda: [meter.integrated_loudness(c) for c in subset]) / len(subset))
    print(f"  1 worker      {statistics.median(one):8.2f} s  {audio_s / statistics.median(one):10.0f} x real time"
          f"   a Python loop over Meter(): {statistics.median(loop):.2f} s, "
          f"{spread([b / a for a, b in zip(one, loop)])} x the time of one worker")
    print(f"  {cores:2d} workers    {statistics.median(every):8.2f} s  {audio_s / statistics.median(every):10.0f} x "
          f"real time   speed-up {spread([a / b for a, b in zip(one, every)], 1)} = "
          f"{spread([a / b / cores for a, b in zip(one, every)])} x cores")
    if pyloudnorm is None:
        print("  pyloudnorm not installed: pip install pyloudnorm")
    else:
        ratios = [t / (e / len(data)) for t, e in zip(theirs, every)]
        print(f"  pyloudnorm loop over {len(subset)} clips: {statistics.median(theirs) * 1e3:.1f} ms a clip; "
              f"measure_many {statistics.median(every) / len(data) * 1e3:.3f} ms a clip: {spread(ratios, 0)} x faster")
    print(f"  load average {os.getloadavg()[0]:.1f} at the end")


def bench_files(args, cores: int, rng: np.random.Generator) -> None:
    try:
        import soundfile as sf
    except ImportError:
        print("measure_files: soundfile not installed")
        return
    scan = Path(args.scan) if args.scan else ROOT / "build" / "tools" / "scan" / "phonalis-scan"
    with tempfile.TemporaryDirectory() as folder:
        source = (0.1 * rng.standard_normal((int(args.file_seconds * RATE), 2))).astype(np.float32)
        paths = []
        for n in range(args.files):
            path = Path(folder) / f"f{n:03d}.flac"
            sf.write(path, np.roll(source, n * 4801, axis=0), RATE, subtype="PCM_16")
            paths.append(str(path))
        audio_s = args.file_seconds * len(paths)
        print(f"measure_files: {len(paths)} FLAC files of {args.file_seconds:g} s, 16-bit stereo, {cores} cores")
        # The default decodes ahead on one worker and not on all cores.
        every = {}
        for ahead in (True, False):
            one = timed(lambda: phonalis.measure_files(paths, workers=1, decode_ahead=ahead))
            every[ahead] = timed(lambda: phonalis.measure_files(paths, decode_ahead=ahead))
            print(f" decode_ahead={ahead}")
            print(f"  1 worker      {one:8.2f} s  {audio_s / one:10.0f} x real time")
            print(f"  {cores:2d} workers    {every[ahead]:8.2f} s  {audio_s / every[ahead]:10.0f} x real time"
                  f"   speed-up {one / every[ahead]:.1f} = {one / every[ahead] / cores:.2f} x cores")
        if scan.is_file():
            cli = timed(lambda: subprocess.run([str(scan), "-q", "-j", str(cores), "--json", *paths],
                                               stdout=subprocess.DEVNULL, check=True))
            print(f"  phonalis-scan -j {cores}: {cli:8.2f} s  (measure_files / scanner time: {every[False] / cli:.2f})")
        else:
            print(f"  phonalis-scan not found at {scan} (--scan PATH)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clips", type=int, default=2000)
    parser.add_argument("--pyloudnorm-clips", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5, help="rounds of the measure_many calls in turn")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--file-seconds", type=float, default=60.0)
    parser.add_argument("--scan", help="phonalis-scan executable (default: build/tools/scan/phonalis-scan)")
    parser.add_argument("--skip-files", action="store_true")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    rng = np.random.default_rng(1770)
    if args.clips > 0:
        bench_many(args, cores, rng)
    if not args.skip_files:
        bench_files(args, cores, rng)


if __name__ == "__main__":
    sys.exit(main())
