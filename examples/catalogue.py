"""Measure a catalogue of audio files on a Dask cluster with phonalis.

    python examples/catalogue.py [--workers N | --scheduler ADDRESS] [--out PREFIX]
                                 [--album-by folder|COLUMN] [--reader auto|libsndfile|gstreamer]
                                 [--preset NAME] [--json] PATH_OR_GLOB...

Every file is read and measured on a worker by the module's own file readers
(phonalis.measure_files, a batch of files per task: libsndfile for WAV, FLAC,
Ogg, MP3, ..., GStreamer for MP4, M4A, MOV, MXF, Matroska, WebM, MPEG-TS, ...;
--reader chooses one for every file, as phonalis-scan --reader does), on
exact block lists as phonalis-scan measures: the per-file table equals
phonalis-scan --json and phonalis.measure_files for the same files, to the
last bit. It has the columns of phonalis-scan --json (file, container,
encoding, codec, reader, tracks, sample_rate, channels, layout,
unmeasured_channels, frames, integrated_lufs, ..., too_short) and error; a
file that cannot be measured has its reason in error and does not stop the
run.

Albums (the files of a folder, or of equal values in a column of the table,
as the table holds them: "1 2" for tracks; the files without a value, null or
NaN, make one album named null) and the whole catalogue get one loudness gated
over all their blocks. The
measurement states of a batch's files are merged by album where they were
measured; those states stay on the workers as bytes and are merged there in a
tree of merge tasks; nothing but the table and the figures comes back. For
the merges each file's state becomes the histogram state of the same blocks
(MeterState.to_histogram(): what a histogram meter would have measured), and
histograms merge exactly: the figures do not depend on how the files were
split into tasks or in which order states were merged. With --block-lists the
merges keep the block lists, exact to each block, in the files' order.

Without --scheduler a LocalCluster of --workers processes (default: one per
core) with one thread each runs on this machine (local_client(): the workers
are forked from a server process that has loaded Dask and phonalis once). A
worker lost mid-run loses no file: the scheduler measures its files again
elsewhere, and failed tasks are retried twice. Progress goes to standard error.

From Python, one cluster serves any number of calls:

    with catalogue.local_client(8) as client:   # or Client("tcp://scheduler:8786")
        first = catalogue.measure_catalogue(client, files)
        catalogue.main(["--json", "--out", "table", *other_files], client=client)

With --preset NAME (a built-in preset of phonalis.presets()) every file and
album gets a verdict, as phonalis-scan --preset gives them: the table gains
the columns verdict ("pass" or "fail") and verdict_reasons (joined by "; "),
the albums a verdict. The files of an album of two or more measured files
are judged as its tracks (phonalis.check with the album: the preset's album
rule applies), a file alone on its own; an album by phonalis.check_album, on
its pooled loudness and range and the largest true peak and maxima of its
files.

Exit status: 0, 1 when a file could not be measured, 2 for a usage error, 4
when every file was measured but a file or an album failed the preset.
"""

import multiprocessing.forkserver
import sys


def start_worker_server() -> None:
    """Start the server process that local_client() forks its workers from, with Dask and phonalis loaded; once
    for this process, whose later clusters fork from it too."""
    multiprocessing.forkserver.set_forkserver_preload(["distributed", "phonalis"])
    multiprocessing.forkserver.ensure_running()


if __name__ == "__main__" and not any(arg.startswith("--s") for arg in sys.argv[1:]):
    start_worker_server()  # so that it loads Dask while this process does (--scheduler, or --s..., needs none)

import argparse
import contextlib
import functools
import glob
import json
import math
import os
import tempfile
import time
import wave
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

import dask
from dask.distributed import Client, LocalCluster, as_completed, get_worker
from distributed.comm import get_address_host

import phonalis

RETRIES = 2  # failed tasks run again this often; lost workers are handled by the scheduler
FAN_IN = 8  # states merged by one task of the merge tree
MAX_BATCH = 64  # files per measuring task at most
_SHARED_WITH: set[str] = set()  # clients whose workers have this file


@dataclass
class Group:
    """An album or the catalogue: figures pooled over the blocks of its files."""

    name: object
    files: int
    integrated_lufs: float
    loudness_range_lu: float
    verdict: phonalis.Verdict | None = None  # with a preset (judge)

    def as_json(self, key: str | None = "album") -> dict:
        entry = {key: self.name} if key else {}
        entry["files"] = self.files
        for figure in ("integrated_lufs", "loudness_range_lu"):
            value = getattr(self, figure)
            entry[figure] = value if math.isfinite(value) else None  # JSON has no infinities
        if self.verdict is not None:
            entry["verdict"] = {"preset": self.verdict.preset, "pass": self.verdict.passed,
                                "reasons": list(self.verdict.reasons)}
        return entry


@dataclass
class Catalogue:
    rows: list[dict]  # one per file, in input order
    columns: list[str]
    albums: list[Group]  # in order of their first file
    catalogue: Group


# --- on the workers ----------------------------------------------------------


def album_members(rows: list[dict], album_by: str) -> dict[object, list[int]]:
    """The measured rows of a batch by album, albums in order of their first row."""
    members: dict[object, list[int]] = {}
    for i, row in enumerate(rows):
        if not row.get("error"):
            members.setdefault(album_key(row, album_by), []).append(i)
    return members


def decode_ahead_here(threads_by_host: dict[str, int]) -> bool | None:
    """Whether this worker's files are decoded ahead on a second thread: as measure_files decides for its own
    threads (only where they leave a core for it, at most half the cores busy), counting every worker thread
    of the cluster on this machine. None (measure_files' choice) outside a worker."""
    try:
        host = get_address_host(get_worker().address)
    except ValueError:
        return None
    return 2 * threads_by_host.get(host, 1) <= (os.cpu_count() or 1)


def measure_batch(paths: list[str], histogram: bool, album_by: str, reader: str, columns: list[str],
                  threads_by_host: dict[str, int]) -> dict:
    """The rows of the table for a few files (`columns`, as the table has them), measured on block lists through
    `reader`, and the state bytes of each of their albums (by the album's name) and of all of them, merged from
    their files in order: from the files' histogram states when `histogram`, else from their block lists.
    `threads_by_host`: the cluster's worker threads on each machine."""
    results, _ = phonalis.measure_files(paths, workers=1, album=False, reader=reader,
                                        decode_ahead=decode_ahead_here(threads_by_host))
    rows = []
    for path, result in zip(paths, results):
        row = result.as_dict()
        row["file"] = printable(path)
        rows.append({c: cell(row.get(c)) for c in columns})
    states = [(r.state.to_histogram() if histogram else r.state) if not r.error else None for r in results]
    albums = {
        name: phonalis.merge_states([states[i] for i in m]).to_bytes() for name, m in album_members(rows, album_by).items()
    }
    measured = [s for s in states if s is not None]
    everything = phonalis.merge_states(measured).to_bytes() if measured else None
    return {"rows": rows, "albums": albums, "all": everything}


def rows_of(*batches: dict) -> list[dict]:
    """The rows of consecutive batches, in order."""
    return [row for batch in batches for row in batch["rows"]]


def merge_bytes(parts: Sequence[bytes | None]) -> bytes | None:
    """The state bytes of `parts` merged in order (None where none is given; one part as it is)."""
    given = [p for p in parts if p is not None]
    if len(given) <= 1:
        return given[0] if given else None
    return phonalis.merge_states([phonalis.MeterState.from_bytes(p) for p in given]).to_bytes()


def album_parts(parts: Sequence[dict]) -> dict[object, list[bytes]]:
    """The state bytes of each album in `parts` (batches, or merges of batches), in the parts' order."""
    albums: dict[object, list[bytes]] = {}
    for part in parts:
        for name, state in part["albums"].items():
            albums.setdefault(name, []).append(state)
    return albums


def merge_parts(*parts: dict) -> dict:
    """Consecutive batches, or merges of batches, merged in order: each album's state and that of all files."""
    albums = {name: merge_bytes(states) for name, states in album_parts(parts).items()}
    return {"albums": albums, "all": merge_bytes([p["all"] for p in parts])}


def figures_of(state: bytes | None) -> tuple[float, float]:
    if state is None:
        return -math.inf, 0.0
    merged = phonalis.MeterState.from_bytes(state)
    return merged.integrated(), merged.loudness_range()


def figures_of_parts(*parts: dict) -> dict:
    """The figures of every album and of all files over `parts` (in order), one album's state in memory at a
    time."""
    albums = {name: figures_of(merge_bytes(states)) for name, states in album_parts(parts).items()}
    return {"albums": albums, "all": figures_of(merge_bytes([p["all"] for p in parts]))}


# --- on the client -----------------------------------------------------------


def printable(path: str) -> str:
    """A path as text for the table: bytes that are not UTF-8 become U+FFFD."""
    return os.fsencode(path).decode("utf-8", "replace")


def file_columns() -> list[str]:
    """The table's columns: file, error and the keys of a measured file, in the scanner's order."""
    return list(_measured_keys())


@functools.cache
def _measured_keys() -> tuple[str, ...]:
    with tempfile.TemporaryDirectory() as folder:
        probe = os.path.join(folder, "probe.wav")
        with wave.open(probe, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(bytes(800))
        keys = phonalis.measure_file(probe).as_dict()
    keys.pop("channel_peaks", None)
    return ("file", "error", *(k for k in keys if k != "file"))


def cell(value):
    """A value of the table: unmeasured_channels as phonalis-scan --csv gives it ("7 8"; null for none)."""
    return " ".join(map(str, value)) or None if isinstance(value, list) else value


def checked_columns(album_by: str) -> list[str]:
    """The table's columns, once `album_by` is known to be folder or one of them."""
    columns = file_columns()
    if album_by != "folder" and album_by not in columns:
        raise ValueError(f"--album-by: no column {album_by!r}; choose folder or one of {', '.join(columns)}")
    return columns


def expand_inputs(inputs: Sequence[str]) -> list[str]:
    """Paths as given and the files that glob patterns match (sorted), each once."""
    files: list[str] = []
    for item in inputs:
        if glob.has_magic(item):
            matched = sorted(p for p in glob.glob(item, recursive=True) if not os.path.isdir(p))
            if not matched:
                print(f"catalogue: no file matches {item!r}", file=sys.stderr)
            files.extend(matched)
        else:
            files.append(item)
    return list(dict.fromkeys(files))


def share_this_file(client: Client) -> None:
    """Imported as a module, this file's functions travel by name: send it to the workers once.
    (Run as a script, they travel by value.)"""
    if __name__ != "__main__" and client.id not in _SHARED_WITH:
        client.upload_file(__file__, load=False)
        _SHARED_WITH.add(client.id)


def worker_ready() -> str:
    """Run on each worker once it has started: phonalis is loaded there."""
    return phonalis.__version__


@contextlib.contextmanager
def local_client(workers: int | None = None, **cluster_options) -> Iterator[Client]:
    """A Client of a LocalCluster on this machine, ready to measure: `workers` processes (default: one per core)
    of one thread each, every one with phonalis loaded; the scheduler's HTTP server (and dashboard, where bokeh
    is installed) on a free port, so that another cluster holding 8787 is no matter. The processes are forked
    from a server process that has loaded Dask once, so that a worker costs a fork rather than an interpreter's
    start-up (a worker lost and started again by its nanny too); that server stays for the clusters this process
    starts later (while the client is open, Dask's multiprocessing method in this process is forkserver). The
    client serves any number of measure_catalogue() and main() calls; on leaving, the client and the cluster are
    closed, their worker processes gone. `cluster_options` go to LocalCluster, over these."""
    start_worker_server()
    options = {"n_workers": workers or os.cpu_count() or 1, "processes": True, "threads_per_worker": 1,
               "dashboard_address": ":0", **cluster_options}
    with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
        cluster = LocalCluster(**options)
        try:
            with Client(cluster) as client:
                share_this_file(client)
                client.run(worker_ready)
                yield client
        finally:
            cluster.close()


def batch_sizes(files: int, threads: int) -> list[int]:
    """Files per measuring task, in order: large batches first, where each task's overhead counts, then smaller
    ones, so that every worker is busy to the end (a few tasks per thread of the files left, at most
    MAX_BATCH)."""
    sizes, left = [], files
    while left:
        sizes.append(max(1, min(MAX_BATCH, left // (4 * max(1, threads)))))
        left -= sizes[-1]
    return sizes


def in_groups(items: list) -> list[list]:
    return [items[i : i + FAN_IN] for i in range(0, len(items), FAN_IN)]


def album_key(row: dict, album_by: str):
    if album_by == "folder":
        return os.path.dirname(row["file"]) or "."
    value = row.get(album_by)
    return None if isinstance(value, float) and math.isnan(value) else value  # NaN is no value


class Progress:
    """A counter on standard error: a line redrawn on a terminal, else a line per tenth."""

    def __init__(self, total: int):
        self.total, self.done, self.shown, self.last_tenth = total, 0, time.monotonic(), 0
        self.terminal = sys.stderr.isatty()

    def add(self, files: int) -> None:
        self.done += files
        if self.terminal and (time.monotonic() - self.shown > 0.1 or self.done == self.total):
            print(f"\rmeasured {self.done}/{self.total} files", end="", file=sys.stderr, flush=True)
            self.shown = time.monotonic()
        elif not self.terminal and (10 * self.done // self.total > self.last_tenth):
            self.last_tenth = 10 * self.done // self.total
            print(f"measured {self.done}/{self.total} files", file=sys.stderr, flush=True)
        if self.terminal and self.done == self.total:
            print(file=sys.stderr)


def measure_catalogue(
    client: Client,
    files: Sequence[str],
    *,
    album_by: str = "folder",
    histogram: bool = True,
    batch: int | None = None,
    progress: bool = False,
    reader: str = "auto",
) -> Catalogue:
    """Measure `files` on the client's cluster: the table (each file on block lists, read through `reader`:
    "auto", "libsndfile" or "gstreamer"), the albums and the catalogue (merged on histograms, or on block
    lists in file order when not `histogram`). The client and its cluster serve any number of calls
    (local_client() starts one on this machine)."""
    files = list(files)
    columns = checked_columns(album_by)
    share_this_file(client)
    threads_by_host: dict[str, int] = {}
    for address, threads in client.nthreads().items():
        host = get_address_host(address)
        threads_by_host[host] = threads_by_host.get(host, 0) + threads
    sizes = batch_sizes(len(files), sum(threads_by_host.values())) if batch is None else [batch] * len(files)
    batches, first = [], 0
    while first < len(files):
        batches.append(files[first : first + sizes[len(batches)]])
        first += len(batches[-1])

    # The whole graph at once: the batches; the rows of each group of FAN_IN batches, back to the client as soon
    # as the group is measured; the groups' states merged in a tree, in file order; the figures of every album
    # and of all files from the tree's top parts. States stay on the workers.
    measured = client.map(measure_batch, batches, histogram=histogram, album_by=album_by, reader=reader,
                          columns=columns, threads_by_host=threads_by_host, pure=False, retries=RETRIES)
    groups = in_groups(measured)
    row_futures = [client.submit(rows_of, *g, pure=False, retries=RETRIES, priority=1) for g in groups]
    parts = measured
    while len(parts) > FAN_IN:
        parts = [client.submit(merge_parts, *g, pure=False, retries=RETRIES, priority=1) for g in in_groups(parts)]
    figures = client.submit(figures_of_parts, *parts, pure=False, retries=RETRIES, priority=1) if parts else None
    del measured, groups, parts

    counter = Progress(len(files)) if progress and files else None
    position = {future.key: i for i, future in enumerate(row_futures)}
    group_rows: list[list[dict]] = [[] for _ in row_futures]
    for future, part in as_completed(row_futures, with_results=True):
        group_rows[position[future.key]] = part
        if counter:
            counter.add(len(part))
    rows = [row for part in group_rows for row in part]

    members = album_members(rows, album_by)  # in order of their first file
    pooled = figures.result() if figures is not None else {"albums": {}, "all": (-math.inf, 0.0)}
    albums = [Group(name, len(m), *pooled["albums"][name]) for name, m in members.items()]
    total = Group(None, sum(len(m) for m in members.values()), *pooled["all"])
    return Catalogue(rows, columns, albums, total)


def album_figures(album: Group, rows: list[dict]) -> dict:
    """What an album's verdict reads: its pooled loudness and range, the largest true peak and maxima of its files."""
    figures = {"integrated_lufs": album.integrated_lufs, "loudness_range_lu": album.loudness_range_lu}
    for key in ("true_peak_dbtp", "max_momentary_lufs", "max_shortterm_lufs"):
        values = [row[key] for row in rows]
        figures[key] = math.nan if any(v is None or math.isnan(v) for v in values) else max(values)
    return figures


def judge(result: Catalogue, preset: phonalis.Preset | str, album_by: str = "folder") -> bool:
    """Verdicts for every measured file (the columns verdict and verdict_reasons) and every album; True when all
    passed."""
    members: dict[object, list[dict]] = {}
    for row in result.rows:
        if not row.get("error"):
            members.setdefault(album_key(row, album_by), []).append(row)
    passed = True
    for album in result.albums:
        rows = members.get(album.name, [])
        figures = album_figures(album, rows)
        for row in rows:
            verdict = phonalis.check(row, preset, figures if len(rows) >= 2 else None)
            row["verdict"], row["verdict_reasons"] = "pass" if verdict.passed else "fail", "; ".join(verdict.reasons)
            passed = passed and verdict.passed
        album.verdict = phonalis.check_album(figures, rows, preset) if len(rows) >= 2 else phonalis.check(
            figures, preset)
        passed = passed and album.verdict.passed
    for row in result.rows:
        row.setdefault("verdict", None)
        row.setdefault("verdict_reasons", None)
    result.columns += ["verdict", "verdict_reasons"]
    return passed


def write_table(result: Catalogue, prefix: str) -> None:
    """PREFIX.parquet and PREFIX.csv: one row per file, null where a figure is missing."""
    import pyarrow as pa
    import pyarrow.csv
    import pyarrow.parquet

    table = pa.Table.from_pylist(result.rows)
    pyarrow.parquet.write_table(table, f"{prefix}.parquet")
    pyarrow.csv.write_csv(table, f"{prefix}.csv")


def print_summary(result: Catalogue) -> None:
    def line(name, group):
        verdict = "" if group.verdict is None else ("  pass" if group.verdict.passed else "  FAIL")
        figures = f"{group.integrated_lufs:8.2f} LUFS {group.loudness_range_lu:6.2f} LU {group.files:6d} files"
        return f"{figures}{verdict}  {name}"

    for album in result.albums:
        print(line(album.name, album))
    print(line("catalogue", result.catalogue))


def parse_arguments(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description="Measure a catalogue of audio files on a Dask cluster.")
    parser.add_argument("inputs", nargs="+", metavar="PATH_OR_GLOB", help="files, or glob patterns ('**' recurses)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="a running cluster, e.g. tcp://scheduler:8786")
    where.add_argument("--workers", type=int, metavar="N", help="worker processes of a local cluster (default: cores)")
    parser.add_argument("--out", metavar="PREFIX", help="write the table to PREFIX.parquet and PREFIX.csv")
    parser.add_argument("--album-by", default="folder", metavar="folder|COLUMN", help="group files into albums")
    parser.add_argument("--json", action="store_true", help="print the albums and the catalogue as JSON")
    parser.add_argument("--preset", metavar="NAME",
                        help="judge every file and album against a built-in preset, e.g. ebu-r128")
    parser.add_argument("--block-lists", action="store_true",
                        help="merge albums and the catalogue on exact block lists (in file order), not histograms")
    parser.add_argument("--batch", type=int, metavar="N", help="files per task (default: from the number of files)")
    parser.add_argument("--reader", default="auto", choices=("auto", "libsndfile", "gstreamer"),
                        help="the library that decodes the files (default auto: libsndfile for every file it reads, "
                        "GStreamer for the others)")
    parser.add_argument("--quiet", action="store_true", help="no progress on standard error")
    args = parser.parse_args(argv)
    for name in ("workers", "batch"):
        if getattr(args, name) is not None and getattr(args, name) < 1:
            parser.error(f"--{name} must be 1 or more, got {getattr(args, name)}")
    return args


def main(argv: Sequence[str] | None = None, client: Client | None = None) -> int:
    """The command with the arguments `argv` (default: sys.argv's): on `client` when given (left open, so that
    several calls share one cluster; --scheduler and --workers are then ignored), else on the --scheduler's
    cluster or a LocalCluster of --workers processes started for this call and closed at its end."""
    args = parse_arguments(argv)
    files = expand_inputs(args.inputs)
    if not files:
        print("catalogue: no files to measure", file=sys.stderr)
        return 2
    try:
        checked_columns(args.album_by)
        preset = phonalis.Preset.named(args.preset) if args.preset else None
    except ValueError as error:
        print(f"catalogue: {error}", file=sys.stderr)
        return 2
    if client is not None:
        on_cluster = contextlib.nullcontext(client)
    else:
        on_cluster = Client(args.scheduler) if args.scheduler else local_client(args.workers)
    with on_cluster as client:
        result = measure_catalogue(
            client,
            files,
            album_by=args.album_by,
            histogram=not args.block_lists,
            batch=args.batch,
            progress=not args.quiet,
            reader=args.reader,
        )

    passed = judge(result, preset, args.album_by) if preset is not None else True
    if args.out:
        write_table(result, args.out)
    if args.json:
        document = {"albums": [a.as_json() for a in result.albums], "catalogue": result.catalogue.as_json(None)}
        print(json.dumps(document, indent=2))
    else:
        print_summary(result)
    failed = [row for row in result.rows if row.get("error")]
    for row in failed:
        print(f"catalogue: {row['file']}: {row['error']}", file=sys.stderr)
    return 1 if failed else 0 if passed else 4


if __name__ == "__main__":
    sys.exit(main())
