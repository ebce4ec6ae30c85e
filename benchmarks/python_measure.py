"""The programme measurement against the integrated loudness alone, from Python.

    python benchmarks/python_measure.py [--runs N] [--durations 10 60 600]

phonalis.measure() (integrated loudness, range with its bounds, sample-exact
maxima, sample and true peaks) against phonalis.integrated_loudness() on the
same float32 arrays at 48000 Hz: programme-like noise whose level changes
every half second (as in python_vs_pyloudnorm.py), in stereo and 5.1. The two
calls alternate, and each pair gives one ratio; the figures are the median
ratio with the smallest and largest in brackets, and the median times. The
load average is printed with them. Prints figures only.
"""

import argparse
import os
import statistics
import time

import numpy as np

import phonalis

RATE = 48000
LAYOUTS = {"stereo": 2, "5.1": 6}


def programme(seconds: int, channels: int, rng: np.random.Generator) -> np.ndarray:
    frames = seconds * RATE
    samples = rng.standard_normal((frames, channels), dtype=np.float32)
    segment = RATE // 2
    gains_db = rng.uniform(-45.0, -12.0, size=-(-frames // segment)).astype(np.float32)
    gains = np.repeat(10 ** (gains_db / 20), segment)[:frames]
    samples *= gains[:, None]
    return samples


def timed(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9, help="pairs of calls per signal")
    parser.add_argument("--durations", type=int, nargs="+", default=[10, 60, 600])
    args = parser.parse_args()
    rng = np.random.default_rng(3342)
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}; {args.runs} pairs per signal")
    print(f"{'signal':<14}{'measure':>10}{'integrated':>12}   ratio [smallest, largest]")
    for seconds in args.durations:
        for layout, channels in LAYOUTS.items():
            samples = programme(seconds, channels, rng)
            phonalis.measure(samples, RATE)  # warm up both
            phonalis.integrated_loudness(samples, RATE)
            ours, base, ratios = [], [], []
            for _ in range(args.runs):
                a = timed(lambda: phonalis.measure(samples, RATE))
                b = timed(lambda: phonalis.integrated_loudness(samples, RATE))
                ours.append(a)
                base.append(b)
                ratios.append(a / b)
            print(
                f"{f'{seconds} s {layout}':<14}{statistics.median(ours) * 1e3:>8.1f}ms"
                f"{statistics.median(base) * 1e3:>10.1f}ms   {statistics.median(ratios):.2f} "
                f"[{min(ratios):.2f}, {max(ratios):.2f}]"
            )
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
