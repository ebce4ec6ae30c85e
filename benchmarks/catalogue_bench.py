"""Catalogue measurement on Dask against phonalis-scan, state sizes and merge cost.

    python benchmarks/catalogue_bench.py [--files 400] [--seconds 60] [--workers 1,2,4,8]
                                         [--states 100000] [--keep DIR]

Files per second of examples/catalogue.py on a LocalCluster of 1, 2, 4 and 8
worker processes (one thread each) over FLAC files of 60 s (stereo, 48 kHz,
16 bit), generated once into a temporary folder (or DIR, and reused from there),
against phonalis-scan -j N on the same files (build/tools/scan/phonalis-scan or
$PHONALIS_SCAN). Then the size of a file's measurement state, and the cost of
merging 100000 histogram states from Python. Cluster start-up is not timed; a
run is the whole catalogue: measuring, the table back on the client, albums and
catalogue merged in trees on the workers. The load average is printed beside
each figure: on a shared machine the figures are only as good as its idleness.
"""

import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import psutil
import soundfile as sf
from dask.distributed import Client, LocalCluster

import phonalis

ROOT = Path(__file__).resolve().parents[1]
SCAN = Path(os.environ.get("PHONALIS_SCAN", ROOT / "build" / "tools" / "scan" / "phonalis-scan"))
RATE = 48000
DISTINCT = 8  # different signals; the other files are copies of them


def load_example():
    spec = importlib.util.spec_from_file_location("catalogue", ROOT / "examples" / "catalogue.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules["catalogue"] = module
    spec.loader.exec_module(module)
    return module


def signal(seconds, seed):
    """Two tones in a little noise, their level wandering over 20 dB: music-like to FLAC."""
    rng = np.random.default_rng(seed)
    t = np.arange(round(seconds * RATE)) / RATE
    level = 10 ** ((-22 + 10 * np.sin(2 * np.pi * t / (11 + seed))) / 20)
    tones = [np.sin(2 * np.pi * f * t) for f in (110 * (seed + 2), 165 * (seed + 2))]
    return np.stack([0.3 * x + 0.02 * rng.standard_normal(t.size) for x in tones], axis=1) * level[:, None]


def make_files(folder: Path, count: int, seconds: float) -> list[str]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = [folder / f"album{i % 20:02d}" / f"track{i:04d}.flac" for i in range(count)]
    if all(p.exists() for p in paths):
        return [str(p) for p in paths]
    for p in paths:
        p.parent.mkdir(exist_ok=True)
    with ThreadPoolExecutor() as pool:  # libsndfile releases the interpreter lock
        list(pool.map(lambda i: sf.write(paths[i], signal(seconds, i), RATE, subtype="PCM_16"), range(DISTINCT)))
        list(pool.map(lambda i: shutil.copyfile(paths[i % DISTINCT], paths[i]), range(DISTINCT, count)))
    return [str(p) for p in paths]


def load() -> str:
    return "load %.1f %.1f %.1f" % os.getloadavg()


def dask_rate(catalogue, files, workers) -> tuple[float, str]:
    with LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            catalogue.measure_catalogue(client, files[: 2 * workers])  # imports and first tasks, not timed
            start = time.perf_counter()
            result = catalogue.measure_catalogue(client, files)
            elapsed = time.perf_counter() - start
    assert result.catalogue.files == len(files)
    return len(files) / elapsed, load()


def scan_rate(files, jobs) -> tuple[float, str] | None:
    if not SCAN.exists():
        return None
    start = time.perf_counter()
    subprocess.run([str(SCAN), "-q", "--json", "-j", str(jobs), *files], check=True, stdout=subprocess.DEVNULL)
    return len(files) / (time.perf_counter() - start), load()


def throughput(catalogue, files, workers_list):
    print(f"{len(files)} files; {os.cpu_count()} hardware threads; scanner: {SCAN if SCAN.exists() else 'not found'}")
    print(f"{'N':>3} {'dask files/s':>13} {'of linear':>10} {'scan files/s':>13} {'dask/scan':>10}   load (dask | scan)")
    base = None
    for n in workers_list:
        rate, dask_load = dask_rate(catalogue, files, n)
        base = base or rate / n
        scan = scan_rate(files, n)
        scan_text = f"{scan[0]:13.1f} {rate / scan[0]:10.2f}" if scan else f"{'-':>13} {'-':>10}"
        print(f"{n:3d} {rate:13.1f} {rate / (n * base):10.2f} {scan_text}   {dask_load} | {scan[1] if scan else '-'}",
              flush=True)


def state_sizes(path):
    print(f"\nstate of one file ({Path(path).name}: 60 s stereo unless --seconds says otherwise):")
    for histogram in (True, False):
        state = phonalis.measure_file(path, histogram=histogram).state
        kind = "histogram" if histogram else "block lists"
        print(f"  {kind:12s} {len(state.to_bytes()):7d} bytes ({state.block_count} gating blocks)")


def merge_cost(count):
    """States of 100 different programmes, repeated to `count` and sent as bytes."""
    distinct = []
    for i in range(100):
        meter = phonalis.Meter(RATE, 2, histogram=True)
        meter.add(signal(3.0 + i % 7, i).astype(np.float32) * (0.1 + 0.01 * i))
        distinct.append(meter.state().to_bytes())
    blobs = [distinct[i % len(distinct)] for i in range(count)]

    def timed(what, work):
        start = time.perf_counter()
        result = work()
        elapsed = time.perf_counter() - start
        print(f"  {what:44s} {elapsed * 1e3:9.1f} ms {elapsed / count * 1e6:8.2f} us/state   {load()}")
        return result

    def tree():
        parts = blobs
        while len(parts) > 1:
            parts = [phonalis.merge_states([phonalis.MeterState.from_bytes(b) for b in parts[i : i + 8]]).to_bytes()
                     for i in range(0, len(parts), 8)]
        return parts[0]

    print(f"\nmerging {count} histogram states from Python ({sum(map(len, blobs)) / count:.0f} bytes each on average):")
    rss = psutil.Process().memory_info().rss
    states = timed("MeterState.from_bytes of each", lambda: [phonalis.MeterState.from_bytes(b) for b in blobs])
    print(f"  {'  resident memory per state read back':44s} {(psutil.Process().memory_info().rss - rss) / count:9.0f} bytes")
    merged = timed("merge_states(all of them) in one call", lambda: phonalis.merge_states(states))
    del states
    root = timed("tree of 8-way merges, bytes in and out", tree)
    assert phonalis.MeterState.from_bytes(root) == merged


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--files", type=int, default=400)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--states", type=int, default=100000)
    parser.add_argument("--keep", metavar="DIR", help="generate the files into DIR and keep them there")
    args = parser.parse_args()
    catalogue = load_example()
    print(time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()), load())
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(args.keep) if args.keep else Path(scratch)
        files = make_files(folder, args.files, args.seconds)
        for path in files:  # into the page cache, so that every run reads the same way
            Path(path).read_bytes()
        throughput(catalogue, files, [int(n) for n in args.workers.split(",")])
        state_sizes(files[0])
    merge_cost(args.states)


if __name__ == "__main__":
    main()
