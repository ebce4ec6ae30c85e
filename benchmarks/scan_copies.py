"""phonalis-scan's normalised copies against its plain scan: wall time, processor time and peak memory.

    python benchmarks/scan_copies.py [--files 200] [--seconds 60] [--jobs 15] [--runs 3]
                                     [--folder DIR] [--limit] [--album-gain]

Makes --files 16-bit stereo FLAC files of --seconds at 48000 Hz (through soundfile) in a folder (a
temporary one unless --folder names one, which is kept and reused by a later run): noise at about
-20 dBFS under a slow swell, a programme's level changes in a signal FLAC cannot shrink much. Then,
--runs times and interleaved, it runs `phonalis-scan -j JOBS --quiet` on them plainly and with
`--normalize-to -16 --output-dir OUT` (with --limit also `--limit`, its copies through the
true-peak limiter; with --album-gain also `--album-gain`, its copies after the album), the copies into a fresh temporary folder each time, and prints each run's wall
time, processor time (user and system) and peak resident set (from wait4), the medians, and the ratio
of the median wall times. The load average is printed before and after: on a shared machine the
figures move with it. Prints figures only; asserts nothing.
"""

import argparse
import concurrent.futures
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf

ROOT = Path(__file__).resolve().parents[1]
RATE = 48000


def write_file(path, seconds, seed):
    rng = np.random.default_rng(seed)
    frames = int(seconds * RATE)
    swell = 0.5 + 0.4 * np.sin(2 * np.pi * np.arange(frames) / (7.0 * RATE) + seed)
    samples = 0.1 * rng.standard_normal((frames, 2)) * swell[:, None]
    sf.write(str(path), np.clip(samples, -1.0, 1.0), RATE, subtype="PCM_16", format="FLAC")


def make_files(folder, count, seconds):
    # In worker processes: a child's peak resident set (wait4) counts the pages of this process
    # that it had before it ran the scanner, so this one stays small.
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"{i:03d}.flac" for i in range(count)]
    missing = [(path, seconds, i) for i, path in enumerate(paths) if not path.is_file()]
    if missing:
        with concurrent.futures.ProcessPoolExecutor(max_workers=4) as pool:
            list(pool.map(write_file, *zip(*missing)))
    return paths


def run(command):
    start = time.perf_counter()
    with open(os.devnull, "w") as null:
        child = subprocess.Popen(command, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(command[:8])} ... exited with {os.waitstatus_to_exitcode(status)}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "peak_mib": usage.ru_maxrss / 1024}


def show(name, r):
    print(f"{name:>8}{r['wall']:>9.2f}{r['cpu']:>9.2f}{r['peak_mib']:>10.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--jobs", type=int, default=15)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--folder", type=Path)
    parser.add_argument("--limit", action="store_true", help="copies through the true-peak limiter")
    parser.add_argument("--album-gain", action="store_true", help="one gain for every file, the album's")
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    args = parser.parse_args()
    scan = Path(os.environ.get("PHONALIS_SCAN", args.build / "tools" / "scan" / "phonalis-scan"))
    if not scan.is_file():
        sys.exit(f"{scan} not built")
    temporary = None
    folder = args.folder
    if folder is None:
        temporary = tempfile.TemporaryDirectory()
        folder = Path(temporary.name)
    try:
        start = time.perf_counter()
        paths = make_files(folder, args.files, args.seconds)
        print(f"{args.files} FLAC files of {args.seconds:g} s stereo in {folder} "
              f"({time.perf_counter() - start:.0f} s)")
        print(f"load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
        base = [str(scan), "-j", str(args.jobs), "--quiet"]
        copying = ["--normalize-to", "-16", *(["--limit"] if args.limit else []),
                   *(["--album-gain"] if args.album_gain else [])]
        print(f"{'run':>8}{'wall s':>9}{'cpu s':>9}{'peak MiB':>10}")
        plain, copies = [], []
        for _ in range(args.runs):
            plain.append(run([*base, "--", *map(str, paths)]))
            show("plain", plain[-1])
            with tempfile.TemporaryDirectory(dir=folder.parent) as out:
                copies.append(run([*base, *copying, "--output-dir", out, "--", *map(str, paths)]))
            show("copies", copies[-1])
        median = {name: {key: statistics.median(r[key] for r in runs) for key in runs[0]}
                  for name, runs in (("plain", plain), ("copies", copies))}
        print("medians:")
        for name in ("plain", "copies"):
            show(name, median[name])
        print(f"copies / plain wall time: {median['copies']['wall'] / median['plain']['wall']:.2f}x "
              f"(spread of copies {min(r['wall'] for r in copies):.2f} to {max(r['wall'] for r in copies):.2f} s)")
        print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    finally:
        if temporary is not None:
            temporary.cleanup()


if __name__ == "__main__":
    main()
