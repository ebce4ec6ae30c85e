"""examples/catalogue.py on a real Dask cluster: four worker processes on the
loopback, so states and rows travel serialised. The table equals
phonalis.measure_files on the same files (block lists, as the scanner
measures) to the last bit, albums and the catalogue equal the local merge of
the same files' histogram states, bad files are reported, and a worker killed
mid-run changes nothing."""

import importlib.util
import json
import math
import os
import signal
import subprocess
import sys

import numpy as np
import psutil
import pyarrow.csv
import pyarrow.parquet
import pytest
from helpers import ROOT, SCAN, needs_scan
from dask.distributed import WorkerPlugin

import phonalis

sf = pytest.importorskip("soundfile")

from gst_files import m4a, wav  # noqa: E402

if not (hasattr(phonalis, "merge_states") and hasattr(phonalis.Measurement, "state")):
    pytest.skip("this phonalis module has no measurement states (MeterState, Measurement.state)",
                allow_module_level=True)

EXAMPLE = ROOT / "examples" / "catalogue.py"
RATES = (44100, 48000, 96000)
CHANNELS = (1, 2, 6)
FOLDERS = 7


@pytest.fixture(scope="module")
def catalogue():
    spec = importlib.util.spec_from_file_location("catalogue", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    sys.modules["catalogue"] = module  # importable by name, on the workers too (local_client sends the file)
    spec.loader.exec_module(module)
    yield module
    del sys.modules["catalogue"]


def programme(seconds, rate, channels, seed):
    """Noise whose level steps every 300 ms, so that files and albums have a loudness range."""
    rng = np.random.default_rng(seed)
    frames = round(seconds * rate)
    block = rate * 3 // 10
    steps = 10 ** (rng.uniform(-30, -10, size=frames // block + 1) / 20)
    return (rng.standard_normal((frames, channels)) * np.repeat(steps, block)[:frames, None]).clip(-1, 1)


# Files no reader makes sense of, or whose samples cannot be measured.
def bad_files(folder):
    (folder / "empty.wav").write_bytes(b"")
    (folder / "noise.flac").write_bytes(np.random.default_rng(7).bytes(3000))
    (folder / "notes.txt").write_text("not audio\n")
    with_nan = programme(1.0, 48000, 2, 99)
    with_nan[30000, 1] = np.nan
    sf.write(folder / "nan.wav", with_nan, 48000, subtype="FLOAT")
    return [folder / n for n in ("empty.wav", "noise.flac", "notes.txt", "nan.wav", "missing.wav")]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """200 files of 1 to 4 s over seven folders, mixed rates, channel counts and formats, five bad."""
    root = tmp_path_factory.mktemp("catalogue")
    paths = []
    for n in range(195):
        folder = root / f"album{n % FOLDERS}"
        folder.mkdir(exist_ok=True)
        rate, channels = RATES[n % 3], CHANNELS[(n // 3) % 3]
        name, subtype = (f"{n:03d}.flac", "PCM_16") if n % 2 else (f"{n:03d}.wav", "FLOAT")
        sf.write(folder / name, programme(1.0 + (n * 7 % 31) / 10, rate, channels, n), rate, subtype=subtype)
        paths.append(str(folder / name))
    paths[17:17] = [str(p) for p in bad_files(root / "album3")]
    return paths


@pytest.fixture(scope="module")
def local(files):
    """What one process measures for the same files, and their histogram states by file."""
    results, _ = phonalis.measure_files(files, album=False)
    return {"results": results, "states": {r.file: r.state.to_histogram() for r in results if not r.error}}


def test_histogram_states_are_those_of_histogram_meters(files, local):
    """A file's block lists, as histograms, are what measuring it on histograms gives, byte for byte."""
    results, _ = phonalis.measure_files(files, histogram=True, album=False)
    histograms = {r.file: r.state for r in results if not r.error}
    assert list(histograms) == list(local["states"])
    assert all(local["states"][f].to_bytes() == histograms[f].to_bytes() for f in histograms)
    assert {s.kind for s in local["states"].values()} == {"histogram"}
    # the per-file figures are the block lists' (here they differ from the histograms' somewhere)
    assert any(r.loudness_range_lu != h.loudness_range_lu for r, h in zip(local["results"], results) if not r.error)


def descendants():
    """Processes below this one, but those of multiprocessing that live as long as this process: its resource
    tracker, and the server that local_client() forks workers from (the workers below it count)."""
    lasting = {p.pid for p in psutil.Process().children() if "multiprocessing.forkserver" in " ".join(p.cmdline())}
    return {p.pid: p for p in psutil.Process().children(recursive=True)
            if p.pid not in lasting and "multiprocessing.resource_tracker" not in " ".join(p.cmdline())}


def assert_gone(before):
    """Every process started since `before` (descendants()) has ended."""
    started = [p for pid, p in descendants().items() if pid not in before]
    _, alive = psutil.wait_procs(started, timeout=30)
    assert not alive, f"processes left running: {[p.cmdline() for p in alive]}"


@pytest.fixture(scope="module")
def client(catalogue, tmp_path_factory):
    """Four worker processes of one thread each (local_client: the scheduler's HTTP server on a free port, so that
    another cluster on this machine holding 8787 changes nothing); afterwards every process they started is gone."""
    before = descendants()
    try:
        with catalogue.local_client(4, local_directory=str(tmp_path_factory.mktemp("dask"))) as c:
            yield c
    finally:
        assert_gone(before)


def row_of(result):
    """A result as the table's row: lists (unmeasured_channels, tracks) as phonalis-scan --csv gives them."""
    row = result.as_dict() if isinstance(result, phonalis.Measurement) else dict(result)
    row.pop("channel_peaks", None)
    return {k: " ".join(map(str, v)) or None if isinstance(v, list) else v for k, v in row.items()}


def bits(row):
    """A row with its floats as their bits, so that equality is to the last bit (NaN included)."""
    return {k: (float(v).hex() if isinstance(v, float) else v) for k, v in row.items() if v is not None}


def local_album(local, files):
    return phonalis.merge_states([local["states"][f] for f in files if f in local["states"]])


def assert_pooled(group, merged, count):
    assert (group.files, group.integrated_lufs, group.loudness_range_lu) == (
        count, merged.integrated(), merged.loudness_range())


def check(result, files, local):
    """The table equals the local measurement; albums and catalogue equal the local merge."""
    assert [row["file"] for row in result.rows] == files
    assert [bits(row) for row in result.rows] == [bits(row_of(r)) for r in local["results"]]
    by_folder = {}
    for f in files:
        by_folder.setdefault(os.path.dirname(f), []).append(f)
    assert [a.name for a in result.albums] == list(by_folder)
    for album in result.albums:
        members = [f for f in by_folder[album.name] if f in local["states"]]
        assert_pooled(album, local_album(local, members), len(members))
    assert_pooled(result.catalogue, local_album(local, files), len(local["states"]))


def test_table_albums_and_catalogue_equal_the_local_measurement(catalogue, client, files, local):
    result = catalogue.measure_catalogue(client, files)
    check(result, files, local)
    errors = {row["file"]: row["error"] for row in result.rows if row["error"]}
    assert [os.path.basename(f) for f in errors] == ["empty.wav", "noise.flac", "notes.txt", "nan.wav", "missing.wav"]
    assert "NaN or infinite sample" in errors[files[20]] and errors[files[21]] == "no such file"
    # the album agrees with the library's own multi-meter album over the same files
    _, album = phonalis.measure_files(files, histogram=True)
    assert result.catalogue.integrated_lufs == pytest.approx(album.integrated_lufs, abs=1e-9)
    assert result.catalogue.loudness_range_lu == pytest.approx(album.loudness_range_lu, abs=1e-9)
    assert 0.5 < result.catalogue.loudness_range_lu and result.catalogue.files == album.files == 195


@pytest.mark.parametrize("batch", [1, 7, 200])
def test_histogram_figures_do_not_depend_on_the_tasks(catalogue, client, files, local, batch):
    check(catalogue.measure_catalogue(client, files, batch=batch), files, local)


def test_block_lists_merge_in_file_order(catalogue, client, files):
    subset = files[:70]
    results, _ = phonalis.measure_files(subset, album=False)
    states = [r.state for r in results if not r.error]
    result = catalogue.measure_catalogue(client, subset, histogram=False, batch=2, album_by="channels")
    assert [bits(row) for row in result.rows] == [bits(row_of(r)) for r in results]
    merged = phonalis.merge_states(states)
    assert merged.kind == "block_list"
    assert_pooled(result.catalogue, merged, len(states))
    for album in result.albums:
        members = [r.state for r in results if not r.error and r.channels == album.name]
        assert_pooled(album, phonalis.merge_states(members), len(members))


def test_albums_by_a_column_of_lists_take_the_tables_text(catalogue, client, files, local):
    """tracks is a list in a measurement and "1" in the table: the albums are named as the table has it."""
    result = catalogue.measure_catalogue(client, files, album_by="tracks", batch=9)
    assert [(a.name, a.files) for a in result.albums] == [("1", 195)]
    assert_pooled(result.albums[0], local_album(local, files), 195)


class KillOnce(WorkerPlugin):
    """SIGKILLs the first worker that starts its third measuring task, once (a marker file says it happened)."""

    def __init__(self, marker):
        self.marker = marker
        self.started = 0

    def transition(self, key, start, finish, **kwargs):
        if finish != "executing" or not str(key).startswith("measure_batch-"):
            return
        self.started += 1
        if self.started == 3:
            try:
                fd = os.open(self.marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
            except FileExistsError:
                return
            os.write(fd, str(os.getpid()).encode())
            os.close(fd)
            os.kill(os.getpid(), signal.SIGKILL)


def test_a_worker_killed_mid_run_changes_nothing(catalogue, client, files, local, tmp_path):
    marker = tmp_path / "killed"
    workers = set(client.run(os.getpid).values())
    client.register_plugin(KillOnce(str(marker)), name="kill-once")
    try:
        result = catalogue.measure_catalogue(client, files, batch=4)
    finally:
        client.unregister_worker_plugin("kill-once")
    killed = int(marker.read_text())
    assert killed in workers
    assert not psutil.pid_exists(killed) or psutil.Process(killed).status() == psutil.STATUS_ZOMBIE
    check(result, files, local)


def test_command_line_on_an_existing_cluster(catalogue, client, files, local, tmp_path):
    prefix = tmp_path / "table"
    run = subprocess.run(
        [sys.executable, str(EXAMPLE), "--scheduler", client.scheduler.address, "--json", "--out", str(prefix),
         "--album-by", "sample_rate", *files],
        capture_output=True, text=True, timeout=300)
    assert run.returncode == 1, run.stderr  # bad files are reported, and the run goes on
    assert "catalogue: " + files[21] + ": no such file" in run.stderr
    document = json.loads(run.stdout)
    expected = []
    for rate in RATES:  # in order of their first file
        members = [f for f, r in zip(files, local["results"]) if not r.error and r.sample_rate == rate]
        merged = local_album(local, members)
        expected.append({"album": rate, "files": len(members), "integrated_lufs": merged.integrated(),
                         "loudness_range_lu": merged.loudness_range()})
    catalogue_state = local_album(local, files)
    assert document == {"albums": expected, "catalogue": {"files": 195,
                        "integrated_lufs": catalogue_state.integrated(),
                        "loudness_range_lu": catalogue_state.loudness_range()}}

    rows = [row_of(r) for r in local["results"]]
    parquet = pyarrow.parquet.read_table(f"{prefix}.parquet")
    assert parquet.column_names == catalogue.file_columns()
    assert [bits(row) for row in parquet.to_pylist()] == [bits(row) for row in rows]
    csv = pyarrow.csv.read_csv(f"{prefix}.csv", convert_options=pyarrow.csv.ConvertOptions(
        column_types=parquet.schema, strings_can_be_null=True))
    assert csv.equals(parquet)


def test_calls_share_the_given_cluster(catalogue, client, files, local, tmp_path, capsys):
    """main() on a given client measures there and leaves it open, its workers the same as before."""
    workers = client.run(os.getpid)
    expected = catalogue.measure_catalogue(client, files)
    prefix = tmp_path / "table"
    assert catalogue.main(["--quiet", "--json", "--workers", "1", "--out", str(prefix), *files], client=client) == 1
    document = json.loads(capsys.readouterr().out)
    assert document == {"albums": [a.as_json() for a in expected.albums],
                        "catalogue": expected.catalogue.as_json(None)}
    table = pyarrow.parquet.read_table(f"{prefix}.parquet").to_pylist()
    assert [bits(row) for row in table] == [bits(row_of(r)) for r in local["results"]]
    assert client.status == "running" and client.run(os.getpid) == workers


def test_a_second_local_cluster_starts_beside_the_first_and_leaves_nothing(catalogue, client, files, local):
    before = descendants()
    with catalogue.local_client(2) as second:
        assert len(second.run(os.getpid)) == 2
        assert set(second.run(os.getpid).values()).isdisjoint(client.run(os.getpid).values())
        check(catalogue.measure_catalogue(second, files), files, local)
    assert second.status == "closed"
    assert_gone(before)


@needs_scan
def test_the_three_front_ends_agree_on_an_m4a(catalogue, client, tmp_path):
    song = str(m4a(wav(sf, tmp_path / "song.wav", 2), tmp_path / "song.m4a"))
    [row] = catalogue.measure_catalogue(client, [song]).rows
    python = row_of(phonalis.measure_file(song))
    scan = subprocess.run([str(SCAN), "--json", "-q", song], capture_output=True, text=True, timeout=120)
    assert scan.returncode == 0, scan.stderr
    [entry] = json.loads(scan.stdout)["files"]
    scanner = row_of(entry)
    assert bits(row) == bits(python)
    assert bits(scanner) == {k: v for k, v in bits(python).items() if k in scanner}
    assert len(scanner) > 15 and (row["container"], row["codec"], row["reader"], row["tracks"]) == (
        "MP4", "MPEG-4 AAC", "gstreamer", "1")


def test_usage_errors(catalogue, tmp_path, capsys):
    assert catalogue.main(["--quiet", str(tmp_path / "*.wav")]) == 2
    assert "no file matches" in capsys.readouterr().err
    with pytest.raises(SystemExit):
        catalogue.parse_arguments(["--workers", "0", "x.wav"])
    assert catalogue.main(["--album-by", "genre", "x.wav"]) == 2  # before any cluster starts
    assert "--album-by: no column 'genre'; choose folder or one of file, error, " in capsys.readouterr().err
    with pytest.raises(ValueError, match="--album-by: no column 'genre'"):
        catalogue.measure_catalogue(None, ["x.wav"], album_by="genre")


def test_json_has_null_for_minus_infinity(catalogue):
    silent = catalogue.Group("a", 1, -math.inf, 0.0)
    assert silent.as_json() == {"album": "a", "files": 1, "integrated_lufs": None, "loudness_range_lu": 0.0}


@needs_scan
@pytest.mark.parametrize("preset", ["aes-td1008-music", "ebu-r128-live"])
def test_verdicts_equal_the_scanners_album_by_album(catalogue, client, files, preset):
    """--preset: each folder judged as phonalis-scan --preset judges the same files, tracks and album."""
    result = catalogue.measure_catalogue(client, files, histogram=False)
    assert catalogue.judge(result, preset) is False  # these noise files are nowhere near the targets
    assert result.columns[-2:] == ["verdict", "verdict_reasons"]
    rows = {row["file"]: row for row in result.rows}
    for album in result.albums:
        members = [f for f in files if os.path.dirname(f) == album.name]
        scan = subprocess.run([str(SCAN), "--json", "--quiet", "--preset", preset, *members], capture_output=True,
                              text=True, timeout=300)
        doc = json.loads(scan.stdout)
        for entry in doc["files"]:
            row = rows[entry["file"]]
            if "error" in entry:
                assert row["verdict"] is None
                continue
            assert (row["verdict"], row["verdict_reasons"]) == (
                "pass" if entry["verdict"]["pass"] else "fail", "; ".join(entry["verdict"]["reasons"]))
        if "album" in doc:
            assert album.as_json()["verdict"] == doc["album"]["verdict"], album.name
