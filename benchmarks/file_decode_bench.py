"""The scanner's processor time per FLAC file against the decoder's and the meter's own, and its files per second
against a pool of processes reading with soundfile and measuring with pyloudnorm.

    pip install .[bench]          # pyloudnorm
    python benchmarks/file_decode_bench.py [--files 200] [--seconds 60] [--runs 7] [--scan PATH] [--before PATH]

Files: --files FLAC files of --seconds s, 16-bit stereo at 48000 Hz (noise, shifted copies of one signal, as
python_batches.py writes them), in a temporary folder.

Cost of one file, --runs repetitions taken in turns (every stage once per round), processor seconds (user + system):
  scanner, one file     phonalis-scan -q FILE, a process of its own (start-up included; decodes ahead)
  scanner, -j 1         phonalis-scan -q -j 1 over the first 20 files, per file (decodes ahead)
  scanner, -j CORES     phonalis-scan -q -j CORES over all files, per file (no decoding ahead: the jobs fill the cores)
  decoding alone        libFLAC decoding the file into its own arrays and nothing else (phonalis-scan-stages
                        --decoders), the scanner's reader, and soundfile.read as int16 and as float64
  measure() in memory   phonalis.measure() on the file's int16 samples (what the scanner measures)
and each scanner figure over decoding alone + measure().

Files per second: phonalis-scan -q -j CORES over all files against a pool of CORES processes (multiprocessing,
started before the timing), each reading a file with soundfile.read and measuring pyloudnorm's integrated loudness,
in turns. --before PATH times a second phonalis-scan (a build of an earlier version, say) in the same rounds.
Prints medians with [smallest, largest] and the load average before and after; asserts nothing.
"""

import argparse
import json
import multiprocessing
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile as sf

import phonalis

RATE = 48000
ROOT = Path(__file__).resolve().parents[1]


def child_cpu(command: list[str]) -> tuple[float, float]:
    """Processor seconds (user + system) and wall seconds of a command."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit(f"{command[0]} failed: {process.stderr.read().decode()}")
    process.stderr.close()
    return usage.ru_utime + usage.ru_stime, wall


def own_cpu(call) -> float:
    start = resource.getrusage(resource.RUSAGE_SELF)
    call()
    end = resource.getrusage(resource.RUSAGE_SELF)
    return (end.ru_utime - start.ru_utime) + (end.ru_stime - start.ru_stime)


def pool_file(path: str) -> float:
    import pyloudnorm

    data, rate = sf.read(path)
    return pyloudnorm.Meter(rate).integrated_loudness(data)


def spread(values: list[float], scale: float = 1.0, digits: int = 1) -> str:
    v = [x * scale for x in values]
    return f"{statistics.median(v):.{digits}f} [{min(v):.{digits}f}, {max(v):.{digits}f}]"


def load() -> str:
    return " ".join(f"{x:.1f}" for x in os.getloadavg())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--scan", help="phonalis-scan executable (default: build/tools/scan/phonalis-scan)")
    parser.add_argument("--before", help="another phonalis-scan to time in the same rounds")
    args = parser.parse_args()
    scan = Path(args.scan) if args.scan else ROOT / "build" / "tools" / "scan" / "phonalis-scan"
    stages = scan.parent / "phonalis-scan-stages"
    scanners = {"": scan, **({"before: ": Path(args.before)} if args.before else {})}
    for tool in (*scanners.values(), stages):
        if not tool.is_file():
            sys.exit(f"{tool} not built")
    try:
        import pyloudnorm  # noqa: F401
    except ImportError:
        sys.exit("pyloudnorm not installed: pip install pyloudnorm")
    cores = len(os.sched_getaffinity(0))
    rng = np.random.default_rng(1770)

    with tempfile.TemporaryDirectory() as folder:
        source = (0.1 * rng.standard_normal((int(args.seconds * RATE), 2))).astype(np.float32)
        paths = []
        for n in range(args.files):
            path = Path(folder) / f"f{n:03d}.flac"
            sf.write(path, np.roll(source, n * 4801, axis=0), RATE, subtype="PCM_16")
            paths.append(str(path))
        first = paths[0]
        some = paths[: min(20, len(paths))]
        print(f"{len(paths)} FLAC files of {args.seconds:g} s, 16-bit stereo, {RATE} Hz; {cores} cores; "
              f"load average {load()}")

        figures: dict[str, list[float]] = {}

        def add(key: str, value: float) -> None:
            figures.setdefault(key, []).append(value)

        samples, _ = sf.read(first, dtype="int16")
        with multiprocessing.get_context("forkserver").Pool(cores) as pool:
            pool.map(pool_file, paths[:cores])
            for _ in range(args.runs):
                for name, tool in scanners.items():
                    add(name + "scanner one file", child_cpu([str(tool), "-q", first])[0])
                    add(name + "scanner -j 1", child_cpu([str(tool), "-q", "-j", "1", *some])[0] / len(some))
                    cpu, wall = child_cpu([str(tool), "-q", "-j", str(cores), *paths])
                    add(name + "scanner -j cores", cpu / len(paths))
                    add(name + "scanner wall", wall)
                decoders = json.loads(subprocess.run([str(stages), "--decoders", first], capture_output=True,
                                                     text=True, check=True).stdout)
                add("libFLAC", decoders["decode_libflac_cpu_s"])
                add("reader", decoders["decode_reader_cpu_s"])
                add("soundfile int16", own_cpu(lambda: sf.read(first, dtype="int16")))
                add("soundfile float64", own_cpu(lambda: sf.read(first)))
                add("measure", own_cpu(lambda: phonalis.measure(samples, RATE)))
                start = time.perf_counter()
                pool.map(pool_file, paths, chunksize=1)
                add("pool wall", time.perf_counter() - start)

        print(f"\nProcessor time per file, ms: median [smallest, largest] of {args.runs} rounds")
        floor = [d + m for d, m in zip(figures["libFLAC"], figures["measure"])]
        for key, label in (("libFLAC", "libFLAC decoding alone"), ("reader", "the scanner's reader alone"),
                           ("soundfile int16", "soundfile.read, int16"), ("soundfile float64",
                                                                          "soundfile.read, float64"),
                           ("measure", "measure() on the int16 samples")):
            print(f"  {label:<44}{spread(figures[key], 1e3)}")
        print(f"  {'libFLAC + measure()':<44}{spread(floor, 1e3)}")
        for name in scanners:
            for key, label in (("scanner one file", "phonalis-scan FILE"),
                               ("scanner -j 1", "phonalis-scan -j 1, per file"),
                               ("scanner -j cores", f"phonalis-scan -j {cores}, per file")):
                values = figures[name + key]
                ratios = [s / f for s, f in zip(values, floor)]
                print(f"  {name + label:<44}{spread(values, 1e3)}   / (libFLAC + measure()) {spread(ratios, 1, 2)}")

        pool = [len(paths) / w for w in figures["pool wall"]]
        print(f"\nFiles per second, {len(paths)} files")
        print(f"  {'pyloudnorm + soundfile, ' + str(cores) + ' processes':<44}{spread(pool)}")
        for name in scanners:
            scanner = [len(paths) / w for w in figures[name + "scanner wall"]]
            ratios = [p / s for p, s in zip(figures["pool wall"], figures[name + "scanner wall"])]
            print(f"  {name + 'phonalis-scan -j ' + str(cores):<44}{spread(scanner)}   ratio {spread(ratios, 1, 2)}")
        print(f"\nload average after: {load()}")


if __name__ == "__main__":
    main()
