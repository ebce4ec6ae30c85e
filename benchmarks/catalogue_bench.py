"""Catalogue measurement on Dask against phonalis-scan: start-up, throughput, state sizes and merge cost.

    python benchmarks/catalogue_bench.py [--files 200] [--seconds 60] [--workers 1,2,4,8] [--repeat 5]
                                         [--states 100000] [--keep DIR]

Over FLAC files of 60 s (stereo, 48 kHz, 16 bit), generated once into a
temporary folder (or DIR, and reused from there), for 1, 2, 4 and 8 worker
processes (one thread each), against phonalis-scan -j N on the same files
(build/tools/scan/phonalis-scan or $PHONALIS_SCAN):

- start-up: examples/catalogue.py's local_client(N) in a fresh process, until
  every worker is ready (wall time, and the CPU time of the processes it
  started), its closing, and a second cluster of the same process; beside it,
  a LocalCluster of N workers as Dask starts them by default (spawned);
- throughput without start-up: measure_catalogue on one cluster, a call being
  the whole catalogue (measuring, the table back on the client, albums and
  catalogue merged in a tree on the workers), interleaved with phonalis-scan
  runs; the ratio of each pair;
- whole commands, start-up included: python examples/catalogue.py --workers N
  interleaved with phonalis-scan -j N.

Medians of --repeat interleaved repetitions, with the lowest and highest in
brackets. Then the size of a file's measurement state, and the cost of merging
100000 histogram states from Python. The load average is printed beside each
figure: on a shared machine the figures are only as good as its idleness.
"""

import argparse
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import psutil
import soundfile as sf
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


def spread(values: list[float], digits: int = 1) -> str:
    return f"{statistics.median(values):.{digits}f} [{min(values):.{digits}f}..{max(values):.{digits}f}]"


STARTUP = """
import importlib.util, json, os, sys, time
import psutil
spec = importlib.util.spec_from_file_location("catalogue", sys.argv[1])
catalogue = importlib.util.module_from_spec(spec)
sys.modules["catalogue"] = catalogue
spec.loader.exec_module(catalogue)

def started_cpu():
    return sum(sum(p.cpu_times()[:4]) for p in psutil.Process().children(recursive=True))

def spawned(workers):
    # what local_client() replaces: a LocalCluster as Dask starts it by default, its workers spawned
    from dask.distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, dashboard_address=":0")
    client = Client(cluster)
    client.run(os.getpid)
    return client, cluster

def main():
    workers, figures = int(sys.argv[2]), {}
    if sys.argv[3] == "spawn":
        start = time.perf_counter()
        client, cluster = spawned(workers)
        figures["first"], figures["cpu"] = time.perf_counter() - start, started_cpu()
        client.close()
        cluster.close()
        print(json.dumps(figures))
        return
    for run in ("first", "second"):
        start = time.perf_counter()
        with catalogue.local_client(workers):
            figures[run] = time.perf_counter() - start
            if run == "first":
                figures["cpu"] = started_cpu()
            start = time.perf_counter()
        figures[run + " close"] = time.perf_counter() - start
    print(json.dumps(figures))

if __name__ == "__main__":
    main()
"""


def startup(workers: int, how: str = "local_client") -> dict:
    """local_client(workers) in a fresh process: its start-up, the CPU time of the processes it started by then,
    its closing, and a second cluster's start-up in the same process; or (`how` "spawn") the start-up of a
    LocalCluster of spawned workers, Dask's default."""
    run = subprocess.run([sys.executable, "-c", STARTUP, str(ROOT / "examples" / "catalogue.py"), str(workers), how],
                         check=True, capture_output=True, text=True)
    return json.loads(run.stdout.splitlines()[-1])


def wall_time(command: list[str]) -> float:
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def scan_command(files, jobs) -> list[str]:
    return [str(SCAN), "-q", "--json", "-j", str(jobs), *files]


def throughput(catalogue, files, workers_list, repeat):
    scanner = SCAN.exists()
    print(f"{len(files)} files; {os.cpu_count()} hardware threads; scanner: {SCAN if scanner else 'not found'}; "
          f"medians of {repeat} interleaved runs [lowest..highest]")
    example = [sys.executable, str(ROOT / "examples" / "catalogue.py"), "--quiet", "--json"]
    base = None
    for n in workers_list:
        runs, spawns = [], []
        for _ in range(repeat):
            runs.append(startup(n))
            spawns.append(startup(n, "spawn"))
        print(f"\nN = {n}, start-up of local_client({n}) in a fresh process ({load()}):")
        print(f"  ready {spread([r['first'] for r in runs], 2)} s, CPU of the processes started "
              f"{spread([r['cpu'] for r in runs], 2)} s, closing {spread([r['first close'] for r in runs], 2)} s; "
              f"a second cluster of the same process {spread([r['second'] for r in runs], 2)} s; "
              f"a LocalCluster of spawned workers {spread([r['first'] for r in spawns], 2)} s, CPU "
              f"{spread([r['cpu'] for r in spawns], 2)} s")

        rates, scans, loads = [], [], []
        with catalogue.local_client(n) as client:
            catalogue.measure_catalogue(client, files[: 2 * n])  # the first tasks, not timed
            for _ in range(repeat):
                start = time.perf_counter()
                result = catalogue.measure_catalogue(client, files)
                rates.append(len(files) / (time.perf_counter() - start))
                assert result.catalogue.files == len(files)
                if scanner:
                    scans.append(len(files) / wall_time(scan_command(files, n)))
                loads.append(os.getloadavg()[0])
        base = base or statistics.median(rates) / n
        print(f"  catalogue files/s {spread(rates)}, of linear {statistics.median(rates) / (n * base):.2f}", end="")
        if scanner:
            ratios = [a / b for a, b in zip(rates, scans)]
            print(f"; phonalis-scan -j {n} files/s {spread(scans)}; catalogue / scanner {spread(ratios, 2)}", end="")
        print(f"   (load {min(loads):.1f} to {max(loads):.1f})")

        if scanner:
            commands, scans, loads = [], [], []
            for _ in range(repeat):
                commands.append(wall_time([*example, "--workers", str(n), *files]))
                scans.append(wall_time(scan_command(files, n)))
                loads.append(os.getloadavg()[0])
            ratios = [b / a for a, b in zip(commands, scans)]
            print(f"  whole commands: examples/catalogue.py --workers {n} {spread(commands, 2)} s, phonalis-scan -j {n} "
                  f"{spread(scans, 2)} s; catalogue / scanner {spread(ratios, 2)}   (load {min(loads):.1f} to "
                  f"{max(loads):.1f})", flush=True)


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
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument("--repeat", type=int, default=5)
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
        throughput(catalogue, files, [int(n) for n in args.workers.split(",")], args.repeat)
        state_sizes(files[0])
    merge_cost(args.states)


if __name__ == "__main__":
    main()
