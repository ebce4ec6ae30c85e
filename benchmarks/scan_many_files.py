"""phonalis-scan over many short files: wall time, processor time and peak memory, and the memory each
further file keeps.

    python benchmarks/scan_many_files.py [--files 2000 10000] [--seconds 5] [--jobs 15]
                                         [--format table] [--folder DIR]

Makes --files (the largest count) 16-bit stereo WAV files of --seconds at 48000 Hz in a folder (a
temporary one unless --folder names one, which is kept and reused by a later run), then
runs `phonalis-scan -j JOBS --quiet` on the first N of them for each N of --files, output to
/dev/null, and prints for each run the wall time, the processor time (user and system) and the peak
resident set of the scanner, and from the smallest and largest run the resident memory per further
file (the slope). Every file holds its own audio, so that none is taken for another (the scanner
measures a file named twice once), but most of it is a hole in the file: every 400 ms a page of noise
at a moderate level, silence between, so that every gating and short-term block passes the gates as
in a programme while 100 000 files take about 5 GB of disk. Prints figures only; asserts nothing.
"""

import argparse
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
CHANNELS = 2
PAGE = 4096


def write_file(path, seconds, seed):
    frames = int(seconds * RATE)
    data = frames * CHANNELS * 2
    header = (b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE" + b"fmt " +
              struct.pack("<IHHIIHH", 16, 1, CHANNELS, RATE, RATE * CHANNELS * 2, CHANNELS * 2, 16) +
              b"data" + struct.pack("<I", data))
    rng = np.random.default_rng(seed)
    with open(path, "wb") as out:
        out.write(header)
        out.truncate(len(header) + data)
        step = int(0.4 * RATE) * CHANNELS * 2
        for at in range(0, data - PAGE, step):
            # Page-aligned pages of noise at about -12 dBFS.
            start = (len(header) + at + PAGE - 1) // PAGE * PAGE
            out.seek(start)
            out.write((rng.standard_normal(PAGE // 2) * 8000).astype("<i2").tobytes())


def make_files(folder, count, seconds):
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"{i:05x}.wav" for i in range(count)]
    for i, path in enumerate(paths):
        if not path.is_file():
            write_file(path, seconds, seed=i)
    return paths


def run(scan, paths, jobs, fmt, folder):
    command = [str(scan), "-j", str(jobs), "--quiet", *([] if fmt == "table" else [f"--{fmt}"]), "--"]
    start = time.perf_counter()
    # One run for all the files (xargs would split it): short names on one command line, from the
    # folder as the working directory.
    with open(os.devnull, "w") as null:
        child = subprocess.Popen([*command, *[p.name for p in paths]], cwd=folder, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"phonalis-scan exited with {os.waitstatus_to_exitcode(status)}")
    return {"wall": wall, "user": usage.ru_utime, "system": usage.ru_stime, "peak_mib": usage.ru_maxrss / 1024,
            "minor_faults": usage.ru_minflt}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, nargs="+", default=[2000, 10000])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--jobs", type=int, default=15)
    parser.add_argument("--format", choices=["table", "json", "ndjson", "csv"], default="table")
    parser.add_argument("--folder", type=Path)
    parser.add_argument("--build", type=Path, default=ROOT / "build")
    args = parser.parse_args()
    scan = Path(os.environ.get("PHONALIS_SCAN", args.build / "tools" / "scan" / "phonalis-scan"))
    if not scan.is_file():
        sys.exit(f"{scan} not built")
    counts = sorted(args.files)
    temporary = None
    folder = args.folder
    if folder is None:
        temporary = tempfile.TemporaryDirectory()
        folder = Path(temporary.name)
    try:
        start = time.perf_counter()
        paths = make_files(folder, counts[-1], args.seconds)
        print(f"{counts[-1]} files of {args.seconds:g} s stereo in {folder} ({time.perf_counter() - start:.0f} s)")
        print(f"load average before: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
        print(f"{'files':>8}{'wall s':>9}{'user s':>9}{'system s':>10}{'files/s':>9}{'peak MiB':>10}"
              f"{'faults/file':>12}")
        results = {}
        for n in counts:
            r = run(scan, paths[:n], args.jobs, args.format, folder)
            results[n] = r
            print(f"{n:>8}{r['wall']:>9.2f}{r['user']:>9.2f}{r['system']:>10.2f}{n / r['wall']:>9.0f}"
                  f"{r['peak_mib']:>10.1f}{r['minor_faults'] / n:>12.0f}")
        if len(counts) >= 2:
            low, high = results[counts[0]], results[counts[-1]]
            slope = (high["peak_mib"] - low["peak_mib"]) * 1024 / (counts[-1] - counts[0])
            print(f"peak memory per further file: {slope:.2f} KiB")
        print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    finally:
        if temporary is not None:
            temporary.cleanup()


if __name__ == "__main__":
    main()
