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

Albums (the files of a folder, or of equal values in a column of the table)
and the whole catalogue get one loudness gated over all their blocks. The
measurement states of a batch's files are merged by album where they were
measured; those states stay on the workers as bytes and are merged there in a
tree of merge tasks; nothing but the table and the figures comes back. For
the merges each file's state becomes the histogram state of the same blocks
(MeterState.to_histogram(): what a histogram meter would have measured), and
histograms merge exactly: the figures do not depend on how the files were
split into tasks or in which order states were merged. With --block-lists the
merges keep the block lists, exact to each block, in the files' order.

Without --scheduler a LocalCluster of --workers processes (default: one per
core) with one thread each runs on this machine. A worker lost mid-run loses
no file: the scheduler measures its files again elsewhere, and failed tasks are
retried twice. Progress goes to standard error.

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

import argparse
import glob
import json
import math
import os
import sys
import tempfile
import time
import wave
from collections.abc import Sequence
from dataclasses import dataclass

from dask.distributed import Client, LocalCluster, as_completed

import phonalis

RETRIES = 2  # failed tasks run again this often; lost workers are handled by the scheduler
FAN_IN = 8  # states merged by one task of the merge tree
MAX_BATCH = 16  # files per measuring task at most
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


def measure_batch(paths: list[str], histogram: bool, album_by: str, reader: str = "auto") -> dict:
    """Rows of the table of a few files, measured on block lists through `reader`, and the state bytes of
    each of their albums (by the album's first row in the batch) and of all of them, merged from their files
    in order: from the files' histogram states when `histogram`, else from their block lists."""
    results, _ = phonalis.measure_files(paths, workers=1, album=False, reader=reader)
    rows = []
    for path, result in zip(paths, results):
        row = result.as_dict()
        row.pop("channel_peaks", None)
        row["file"] = printable(path)
        rows.append(row)
    states = [(r.state.to_histogram() if histogram else r.state) if not r.error else None for r in results]
    members = album_members(rows, album_by)
    albums = {m[0]: phonalis.merge_states([states[i] for i in m]).to_bytes() for m in members.values()}
    measured = [s for s in states if s is not None]
    everything = phonalis.merge_states(measured).to_bytes() if measured else None
    return {"rows": rows, "albums": albums, "all": everything}


def rows_of(batch: dict) -> list[dict]:
    return batch["rows"]


def merge_bytes(parts: Sequence[bytes | None]) -> bytes | None:
    states = [phonalis.MeterState.from_bytes(p) for p in parts if p is not None]
    return phonalis.merge_states(states).to_bytes() if states else None


def merge_album(firsts: list[int], *batches: dict) -> bytes | None:
    """The merged state of one album over some batches, in their order; firsts[k] is the album's first
    row in batches[k]."""
    return merge_bytes([b["albums"][first] for first, b in zip(firsts, batches)])


def merge_everything(*batches: dict) -> bytes | None:
    return merge_bytes([b["all"] for b in batches])


def merge_parts(*parts: bytes | None) -> bytes | None:
    return merge_bytes(parts)


def figures_of(state: bytes | None) -> tuple[float, float]:
    if state is None:
        return -math.inf, 0.0
    merged = phonalis.MeterState.from_bytes(state)
    return merged.integrated(), merged.loudness_range()


# --- on the client -----------------------------------------------------------


def printable(path: str) -> str:
    """A path as text for the table: bytes that are not UTF-8 become U+FFFD."""
    return os.fsencode(path).decode("utf-8", "replace")


def file_columns() -> list[str]:
    """The table's columns: file, error and the keys of a measured file, in the scanner's order."""
    with tempfile.TemporaryDirectory() as folder:
        probe = os.path.join(folder, "probe.wav")
        with wave.open(probe, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(bytes(800))
        keys = phonalis.measure_file(probe).as_dict()
    keys.pop("channel_peaks", None)
    return ["file", "error", *(k for k in keys if k != "file")]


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


def batch_size(files: int, threads: int) -> int:
    """Enough tasks to keep every worker busy to the end, few enough to keep overhead low."""
    return max(1, min(MAX_BATCH, math.ceil(files / (16 * max(1, threads)))))


def merge_tree(client: Client, parts: list):
    """One future of the merge of `parts` (futures of state bytes), merged in order."""
    while len(parts) > 1:
        parts = [
            client.submit(merge_parts, *parts[i : i + FAN_IN], retries=RETRIES) if len(parts) - i > 1 else parts[i]
            for i in range(0, len(parts), FAN_IN)
        ]
    return parts[0]


def album_tree(client: Client, held: list[tuple]):
    """One future of an album's state: `held` is (batch future, the album's first row there) in order."""
    groups = [held[i : i + FAN_IN] for i in range(0, len(held), FAN_IN)]
    parts = [
        client.submit(merge_album, [first for _, first in g], *(f for f, _ in g), retries=RETRIES) for g in groups
    ]
    return merge_tree(client, parts)


def catalogue_tree(client: Client, batches: list):
    """One future of the state of every measured file of `batches` (futures), in order."""
    groups = [batches[i : i + FAN_IN] for i in range(0, len(batches), FAN_IN)]
    return merge_tree(client, [client.submit(merge_everything, *g, retries=RETRIES) for g in groups])


def album_key(row: dict, album_by: str):
    if album_by == "folder":
        return os.path.dirname(row["file"]) or "."
    return row.get(album_by)


def report_progress(futures: list, sizes: list[int], total: int) -> None:
    """A counter on standard error: a line redrawn on a terminal, else a line per tenth."""
    done, shown, last_tenth = 0, time.monotonic(), 0
    size_of = {f.key: n for f, n in zip(futures, sizes)}
    terminal = sys.stderr.isatty()
    for future in as_completed(futures):
        done += size_of[future.key]
        if terminal and (time.monotonic() - shown > 0.1 or done == total):
            print(f"\rmeasured {done}/{total} files", end="", file=sys.stderr, flush=True)
            shown = time.monotonic()
        elif not terminal and (10 * done // total > last_tenth):
            last_tenth = 10 * done // total
            print(f"measured {done}/{total} files", file=sys.stderr, flush=True)
    if terminal:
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
    lists in file order when not `histogram`)."""
    files = list(files)
    columns = checked_columns(album_by)
    share_this_file(client)
    size = batch or batch_size(len(files), sum(client.nthreads().values()))
    batches = [files[i : i + size] for i in range(0, len(files), size)]
    measured = [
        client.submit(measure_batch, b, histogram, album_by, reader, pure=False, retries=RETRIES) for b in batches
    ]
    row_futures = [client.submit(rows_of, m, retries=RETRIES) for m in measured]
    if progress and files:
        report_progress(row_futures, [len(b) for b in batches], len(files))
    batch_rows = client.gather(row_futures)
    rows = [{c: cell(row.get(c)) for c in columns} for part in batch_rows for row in part]

    # The batches that hold files of each album (albums in order of their first file) with the album's
    # first row in each, and the batches that hold any measured file.
    holding: dict[object, list] = {}
    counts: dict[object, int] = {}
    everything, measured_files = [], 0
    for future, part in zip(measured, batch_rows):
        for name, indices in album_members(part, album_by).items():
            holding.setdefault(name, []).append((future, indices[0]))
            counts[name] = counts.get(name, 0) + len(indices)
            measured_files += len(indices)
        if any(not row.get("error") for row in part):
            everything.append(future)

    names = list(holding)
    roots = [album_tree(client, holding[name]) for name in names]
    roots.append(catalogue_tree(client, everything) if everything else None)
    figures = client.gather([client.submit(figures_of, r, retries=RETRIES) for r in roots])
    albums = [Group(name, counts[name], *f) for name, f in zip(names, figures)]
    total = Group(None, measured_files, *(figures[-1] if everything else (-math.inf, 0.0)))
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


def main(argv: Sequence[str] | None = None) -> int:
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
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(
            n_workers=args.workers or os.cpu_count() or 1, processes=True, threads_per_worker=1, dashboard_address=None
        )
        client = Client(cluster)
    try:
        result = measure_catalogue(
            client,
            files,
            album_by=args.album_by,
            histogram=not args.block_lists,
            batch=args.batch,
            progress=not args.quiet,
            reader=args.reader,
        )
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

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
