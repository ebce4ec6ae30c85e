"""Times phonalis.integrated_loudness against pyloudnorm on the same signals.

    pip install pyloudnorm   # or: pip install .[bench]
    python benchmarks/python_vs_pyloudnorm.py [--runs N] [--durations 10 60 600]

Signals are float32 noise at 48000 Hz whose level changes every half second
(so both gates have work to do), in stereo and 5.1. pyloudnorm takes at most
five channels, so it is given L, R, C, Ls and Rs; phonalis gets all six columns
and leaves the LFE column out by its default roles, so both measure the same
programme. The two meters differ in filter design and gating details: expect
readings within about 0.1 LU of each other, not identical. Prints figures only.
"""

import argparse
import statistics
import time

import numpy as np
import pyloudnorm

import phonalis

RATE = 48000
LAYOUTS = {"stereo": (2, [0, 1]), "5.1": (6, [0, 1, 2, 4, 5])}


def programme(seconds: int, channels: int, rng: np.random.Generator) -> np.ndarray:
    frames = seconds * RATE
    samples = rng.standard_normal((frames, channels), dtype=np.float32)
    segment = RATE // 2
    gains_db = rng.uniform(-45.0, -12.0, size=-(-frames // segment)).astype(np.float32)
    gains = np.repeat(10 ** (gains_db / 20), segment)[:frames]
    samples *= gains[:, None]
    return samples


def median_time(measure, runs: int) -> tuple[float, float]:
    times, value = [], None
    for _ in range(runs):
        start = time.perf_counter()
        value = measure()
        times.append(time.perf_counter() - start)
    return statistics.median(times), value


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs per measurement (median is shown)")
    parser.add_argument("--durations", type=int, nargs="+", default=[10, 60, 600], help="signal lengths in seconds")
    args = parser.parse_args()

    rng = np.random.default_rng(3342)
    meter = pyloudnorm.Meter(RATE)
    header = (
        f"{'signal':<14}{'phonalis':>12}{'pyloudnorm':>13}{'speed-up':>10}"
        f"{'phonalis':>12}{'pyloudnorm':>13}{'diff':>8}"
    )
    print(f"median of {args.runs} runs, {RATE} Hz float32; times in ms, loudness in LUFS")
    print(header)
    print("-" * len(header))
    for seconds in args.durations:
        for layout, (channels, pyloudnorm_columns) in LAYOUTS.items():
            samples = programme(seconds, channels, rng)
            five = np.ascontiguousarray(samples[:, pyloudnorm_columns])
            ours_time, ours = median_time(lambda: phonalis.integrated_loudness(samples, RATE), args.runs)
            theirs_time, theirs = median_time(lambda: meter.integrated_loudness(five), args.runs)
            print(
                f"{f'{seconds} s {layout}':<14}{ours_time * 1e3:>12.1f}{theirs_time * 1e3:>13.1f}"
                f"{theirs_time / ours_time:>9.1f}x{ours:>12.2f}{theirs:>13.2f}{ours - theirs:>+8.2f}"
            )


if __name__ == "__main__":
    main()
