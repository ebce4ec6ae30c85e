"""phonalis-scan against hostile names, files, rates and samples, full disks and Ctrl-C.

The executable is taken from $PHONALIS_SCAN, else build/tools/scan/phonalis-scan.
"""

import json
import os
import re
import signal
import subprocess
from pathlib import Path

import numpy as np
import pytest
from helpers import SCAN, needs_scan, wav_header

sf = pytest.importorskip("soundfile")


pytestmark = needs_scan

RATE = 48000


def run(*args, cwd=None, **kwargs):
    return subprocess.run([os.fsencode(SCAN), *map(os.fsencode, args)], capture_output=True, cwd=cwd, timeout=120,
                          **kwargs)


def tone(path, seconds=3.0, rate=RATE, channels=2, level=0.1):
    t = np.arange(int(seconds * rate)) / rate
    samples = level * np.sin(2 * np.pi * 997 * t)[:, None] * np.ones((1, channels))
    sf.write(os.fsdecode(path), samples, rate, subtype="FLOAT")
    return path


def errors(stderr):
    """The scanner's own messages (libsndfile's MPEG decoder prints notes of its own)."""
    return [line for line in stderr.decode().splitlines() if line.startswith("phonalis-scan: ")]


def snapshot(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


@pytest.fixture
def takes(tmp_path):
    return [tone(tmp_path / f"take-{n}.wav", level=0.05 * n) for n in (1, 2)]


def _hard_link(tmp, takes):
    os.link(takes[0], tmp / "graph.svg")
    return ["--plot", tmp / "graph.svg", takes[0]], "take-1.wav"


def _symbolic_link(tmp, takes):
    (tmp / "graph.svg").symlink_to(takes[1])
    return ["--plot", tmp / "graph.svg", takes[1]], "take-2.wav"


def _outputs_on_one_file(tmp, takes):
    (tmp / "graph-2.svg").symlink_to(tmp / "graph-1.svg")
    (tmp / "graph-1.svg").write_bytes(b"old")
    return ["--plot", tmp / "graph.svg", *takes], "graph-2.svg"


# How the run is set up, and a name the usage error must give besides the input.
CLASHES = [
    ("plot-names-another-input", lambda tmp, takes: (["--plot", tmp / "take.wav", takes[1], takes[0]], "take-1.wav")),
    ("plot-is-a-hard-link", _hard_link),
    ("plot-is-a-symbolic-link", _symbolic_link),
    ("two-plots-one-file", _outputs_on_one_file),
    ("folder-plot-is-an-input", lambda tmp, takes: (["--plot", tmp, tmp / "take-1.svg"], "take-1.svg")),
]


@pytest.mark.parametrize("make", [c[1] for c in CLASHES], ids=[c[0] for c in CLASHES])
def test_no_output_overwrites_an_input_or_another_output(tmp_path, takes, make):
    args, name = make(tmp_path, takes)
    if name == "take-1.svg":
        (tmp_path / name).write_bytes(takes[0].read_bytes())
    before = snapshot(tmp_path)
    result = run(*args)
    assert result.returncode == 2
    [message] = errors(result.stderr)
    assert "would" in message and name in message
    assert result.stdout == b""
    assert snapshot(tmp_path) == before  # byte for byte, nothing added


def test_standard_output_on_an_input_is_refused(tmp_path, takes):
    before = takes[0].read_bytes()
    with open(takes[0], "ab") as out:
        result = subprocess.run([str(SCAN), "--json", str(takes[0])], stdout=out, stderr=subprocess.PIPE, timeout=60)
    assert result.returncode == 2
    assert errors(result.stderr) == [f"phonalis-scan: standard output is the input {takes[0]}"]
    assert takes[0].read_bytes() == before


def test_plots_are_complete_files_and_nothing_else_is_left(tmp_path, takes):
    out = tmp_path / "plots"
    out.mkdir()
    (out / "graph-1.svg").write_bytes(b"an older plot")
    result = run("--plot", out / "graph.svg", *takes)
    assert result.returncode == 0, result.stderr
    assert sorted(p.name for p in out.iterdir()) == ["graph-1.svg", "graph-2.svg"]
    assert all(p.read_text().endswith("</svg>\n") for p in out.iterdir())


LATIN1 = b"lat\xe9.wav"


def test_names_that_are_not_utf8_survive_json_and_csv(tmp_path, takes):
    bad = os.fsdecode(tmp_path / os.fsdecode(LATIN1))
    Path(bad).write_bytes(takes[0].read_bytes())
    missing = os.fsdecode(tmp_path / os.fsdecode(b"gone\xff\xfe.wav"))
    result = run("--json", takes[0], bad, missing)
    assert result.returncode == 1
    entries = json.loads(result.stdout)["files"]
    assert "file_bytes" not in entries[0]
    for entry, name in zip(entries[1:], (bad, missing)):
        assert bytes.fromhex(entry["file_bytes"]) == os.fsencode(name)
        assert "\ufffd" in entry["file"]
    assert entries[1]["integrated_lufs"] == entries[0]["integrated_lufs"]
    assert entries[2]["error"] == "no such file"
    assert os.fsencode(bad) in run("--csv", bad).stdout  # CSV carries the bytes as they are


def test_table_escapes_control_characters_and_aligns_by_display_width(tmp_path, takes):
    names = ["plain.wav", os.fsdecode(LATIN1), "bell\x07\x1b[31m.wav", "日本語の録音.wav", "e\u0301te.wav"]
    for name in names:
        (tmp_path / name).write_bytes(takes[0].read_bytes())
    result = run(*names, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    text = result.stdout.decode()
    assert "\x07" not in text and "\x1b" not in text
    shown = ["plain.wav", "lat\\xe9.wav", "bell\\x07\\x1b[31m.wav", "日本語の録音.wav", "e\u0301te.wav"]
    rows = {name: line for line in text.splitlines() for name in shown if line.startswith(name + " ")}
    assert rows.keys() == set(shown)

    def column_of_first_figure(line, name):
        wide = sum(1 for c in name if "\u3000" <= c <= "\u9fff")
        combining = sum(1 for c in name if "\u0300" <= c <= "\u036f")
        rest = line[len(name):]
        return len(name) + wide - combining + len(rest) - len(rest.lstrip())

    assert len({column_of_first_figure(line, name) for name, line in rows.items()}) == 1


def test_unstable_rate_is_an_error_and_left_out_of_the_album(tmp_path, takes):
    slow = tone(tmp_path / "slow.wav", seconds=10.0, rate=3363, channels=1)
    stable = tone(tmp_path / "stable.wav", seconds=10.0, rate=3364, channels=1)
    result = run("--json", "-q", *takes, slow, stable)
    assert result.returncode == 1
    assert errors(result.stderr) == [
        f"phonalis-scan: {slow}: the K-weighting filter is unstable at 3363 Hz; resample to at least 3364 Hz"]
    doc = json.loads(result.stdout)
    assert doc["files"][2]["error"].startswith("the K-weighting filter is unstable")
    assert doc["files"][3]["integrated_lufs"] < 0
    assert doc["album"]["files"] == 3


# (value, frame as a share of the file, channels, channel): first, middle and last frame; the
# fourth channel of six is the LFE, which the meter does not measure but whose peak would be wrong.
NON_FINITE = [
    (np.nan, 0.0, 2, 0),
    (np.inf, 0.5, 2, 1),
    (-np.inf, 1.0, 2, 0),
    (np.nan, 1.0, 1, 0),
    (np.inf, 0.0, 1, 0),
    (np.nan, 0.5, 6, 3),
]


@pytest.mark.parametrize("subtype", ["FLOAT", "DOUBLE"])
def test_non_finite_samples_are_errors_naming_the_time(tmp_path, takes, subtype):
    frames = 3 * RATE + 123
    bad, expected = [], []
    for n, (value, where, channels, channel) in enumerate(NON_FINITE):
        samples = 0.1 * np.sin(np.arange(frames) / 7.0)[:, None] * np.ones((1, channels))
        frame = round(where * (frames - 1))
        samples[frame, channel] = value
        path = tmp_path / f"bad-{n}.wav"
        sf.write(str(path), samples, RATE, subtype=subtype)
        bad.append(path)
        expected.append(f"phonalis-scan: {path}: NaN or infinite sample at {frame / RATE:.3f} s (frame {frame})")
    result = run("--json", "-j", "3", takes[0], *bad, takes[1])
    assert result.returncode == 1
    assert errors(result.stderr) == expected
    doc = json.loads(result.stdout)
    assert doc["album"]["files"] == 2
    assert doc["album"]["integrated_lufs"] is not None


def _one_byte(path):
    path.write_bytes(b"O")
    return path


def _header_only(path):
    sf.write(str(path), np.zeros((10, 1)), RATE, subtype="PCM_16")
    path.write_bytes(path.read_bytes()[:30])
    return path


def _garbage(path):
    path.write_bytes(np.random.default_rng(3).integers(0, 256, 5000, dtype=np.uint8).tobytes())
    return path


def _truncated_mp3(path):
    path.write_bytes(b"ID3\x03\x00\x00\x00\x00\x00\x10" + bytes(16) + bytes(range(256)) * 3)
    return path


NOT_AUDIO = "not an audio file libsndfile or GStreamer can read"
# (name, how to make it, the reason).
BAD_FILES = [
    ("one-byte.ogg", _one_byte, NOT_AUDIO),
    ("garbage.wav", _garbage, NOT_AUDIO),
    ("truncated.mp3", _truncated_mp3, NOT_AUDIO),
    # libsndfile knows the format and finds it damaged: its reason stands.
    ("header-only.wav", _header_only, "not an audio file libsndfile can read (Error in WAV file. No 'data' chunk marker)"),
    ("empty.wav", lambda p: (p.write_bytes(b""), p)[1], "empty file"),
    ("missing.wav", lambda p: p, "no such file"),
    ("folder.wav", lambda p: (p.mkdir(), p)[1], "is a folder"),
    ("null", lambda p: Path("/dev/null"), NOT_AUDIO),
]


def test_error_reasons_do_not_mix_under_jobs(tmp_path, takes):
    paths = [make(tmp_path / name) for name, make, _ in BAD_FILES]
    files = [takes[0], *paths, takes[1]]
    expected = [f"phonalis-scan: {p}: {reason}" for p, (_, _, reason) in zip(paths, BAD_FILES)]
    for _ in range(20):
        result = run("-q", "-j", "4", *files)
        assert result.returncode == 1
        got = errors(result.stderr)
        assert len(got) == len(expected)
        for line, want in zip(got, expected):
            # GStreamer may add what stopped it in brackets ("(GStreamer
            # encountered a general stream error)"), which varies from run to
            # run on a damaged file; the reason itself must be this file's.
            assert line == want or (want.endswith(NOT_AUDIO) and line.startswith(want + " (")), line


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_permission_denied_names_the_folder(tmp_path, takes):
    locked = tmp_path / "locked"
    locked.mkdir()
    inside = tone(locked / "in.wav")
    unreadable = tone(tmp_path / "unreadable.wav")
    unreadable.chmod(0)
    locked.chmod(0)
    try:
        result = run(inside, unreadable, takes[0])
    finally:
        locked.chmod(0o755)
    assert errors(result.stderr) == [
        f"phonalis-scan: {inside}: permission denied (no access to the folder {locked})",
        f"phonalis-scan: {unreadable}: permission denied",
    ]


@pytest.mark.parametrize("mode", [[], ["--json"], ["--csv"]], ids=["table", "json", "csv"])
def test_a_full_disk_is_an_output_error(takes, mode):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([str(SCAN), *mode, *map(str, takes)], stdout=full, stderr=subprocess.PIPE,
                                timeout=60)
    assert result.returncode == 3
    assert errors(result.stderr) == ["phonalis-scan: cannot write output: No space left on device"]


@pytest.mark.parametrize("mode", ["table", "json", "plot"])
def test_interrupt_prints_what_was_finished(tmp_path, takes, mode):
    # The last input is standard input, which sends half a file and then
    # nothing: one file at a time, the scan is mid-file when the write returns.
    plots = tmp_path / "plots"
    plots.mkdir()
    args = {"table": [], "json": ["--json"], "plot": ["--plot", plots]}[mode]
    whole = takes[0].read_bytes()
    with subprocess.Popen([str(SCAN), "-q", "-j", "1", *map(str, args), *map(str, takes), "-"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as scan:
        scan.stdin.write(whole[: len(whole) // 2])  # more than a pipe holds: returns once the scanner reads
        scan.stdin.flush()
        scan.send_signal(signal.SIGINT)
        # Standard input stays open until the scanner is gone: its end would finish the file.
        out, err = scan.stdout.read(), scan.stderr.read()
        scan.wait(timeout=30)
    assert scan.returncode == 130
    # The file the signal cut short is not reported as a failure (with no reason).
    assert errors(err) == ["phonalis-scan: interrupted: 2 of 3 files measured"]
    if mode == "json":
        doc = json.loads(out)
        assert doc["interrupted"] is True
        assert [f["file"] for f in doc["files"]] == [str(takes[0]), str(takes[1])]
        assert "album" not in doc
    else:
        text = out.decode()
        assert str(takes[0]) in text and str(takes[1]) in text and "Album" not in text
    assert list(plots.iterdir()) == []  # no plot, and no piece of one, is left


def test_a_file_the_signal_cuts_short_is_not_a_failure():
    # Standard input streams an hour of silence, so the scan is decoding when the signal comes.
    for _ in range(3):
        with subprocess.Popen([str(SCAN), "-q", "--json", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as scan:
            scan.stdin.write(wav_header(2, 48000, 48000 * 3600))
            chunk = bytes(1 << 20)
            for _ in range(8):
                scan.stdin.write(chunk)
            scan.send_signal(signal.SIGINT)
            try:
                while True:
                    scan.stdin.write(chunk)
            except BrokenPipeError:
                pass
            out, err = scan.stdout.read(), scan.stderr.read()
        assert scan.returncode == 130
        assert errors(err) == ["phonalis-scan: interrupted: 0 of 1 files measured"]
        assert json.loads(out)["files"] == []


def test_sigterm_ends_the_scan_at_once_leaving_nothing(tmp_path, takes):
    plots = tmp_path / "plots"
    plots.mkdir()
    whole = takes[0].read_bytes()
    with subprocess.Popen([str(SCAN), "-q", "-j", "1", "--plot", str(plots), *map(str, takes), "-"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as scan:
        scan.stdin.write(whole[: len(whole) // 2])
        scan.stdin.flush()
        scan.send_signal(signal.SIGTERM)
        scan.stdout.read()
        scan.wait(timeout=30)
    assert scan.returncode == 143
    assert list(plots.iterdir()) == []


def test_names_starting_with_a_dash(tmp_path, takes):
    (tmp_path / "-dash.wav").write_bytes(takes[0].read_bytes())
    hint = run("-dash.wav", cwd=tmp_path)
    assert hint.returncode == 2
    assert "phonalis-scan: -dash.wav is a file: use -- before file names starting with '-' " \
           "(phonalis-scan -- -dash.wav) or write ./-dash.wav" in hint.stderr.decode()
    unknown = run("-nothing.wav", cwd=tmp_path)
    assert unknown.returncode == 2 and "-nothing.wav is not an option" in unknown.stderr.decode()

    plain = json.loads(run("--json", takes[0]).stdout)["files"][0]
    for args in (["--", "-dash.wav"], ["./-dash.wav"], ["-"]):
        result = run("--json", *args, cwd=tmp_path, input=takes[0].read_bytes())
        assert result.returncode == 0, result.stderr
        [entry] = json.loads(result.stdout)["files"]
        assert entry["integrated_lufs"] == plain["integrated_lufs"]


def test_help_documents_standard_input_and_every_exit_status():
    text = run("--help").stdout.decode()
    for words in ("- reads standard input", "--", "2 for bad usage", "3 when the output", "130 when interrupted",
                  "4 when every file was measured but", "143 when terminated",
                  "file_bytes"):
        assert words in text


def read_position(pid, path):
    """How far the process has read `path` (/proc/PID/fdinfo), or None while it has not opened it."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != str(path):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                return int(info.read().split("pos:")[1].split()[0])
        except (OSError, IndexError):
            continue
    return None


def test_short_reads_are_errors_and_left_out_of_the_album(tmp_path, takes):
    # A header that promises 5 s of which the file holds 4.5 s.
    short = tmp_path / "short.wav"
    sf.write(str(short), np.zeros((5 * RATE, 2)) + 0.1, RATE, subtype="PCM_16")
    short.write_bytes(short.read_bytes()[: 44 + 9 * RATE * 2])
    # A file cut while it is read, a quarter of the way in.
    cut = tmp_path / "cut.wav"
    sf.write(str(cut), np.full((300 * RATE, 2), 0.1, dtype=np.float32), RATE, subtype="FLOAT")
    size = cut.stat().st_size
    with subprocess.Popen([str(SCAN), "--json", "-q", "-j", "1", str(takes[0]), str(short), str(cut), str(takes[1])],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as scan:
        while scan.poll() is None:
            position = read_position(scan.pid, cut)
            if position is not None and position > size // 4:
                os.truncate(cut, size // 2)
                break
        out, err = scan.communicate(timeout=60)
    assert scan.returncode == 1, err
    doc = json.loads(out)
    entries = doc["files"]
    assert entries[1] == {"file": str(short), "error": "truncated: the header promises 240000 frames, "
                                                       "216000 were read", "truncated": True}
    assert entries[2]["truncated"] is True
    assert re.fullmatch(rf"truncated: the file changed size while it was read \({size} bytes when opened, "
                        rf"{size // 2} now\); \d+ of {300 * RATE} frames read", entries[2]["error"])
    assert doc["album"]["files"] == 2
    assert errors(err) == [f"phonalis-scan: {short}: {entries[1]['error']}",
                                    f"phonalis-scan: {cut}: {entries[2]['error']}"]


def test_the_longest_legal_name_gets_every_output(tmp_path, takes):
    name = "é" * 125 + ".wav"  # 254 bytes: any temporary named after it would pass NAME_MAX
    source = tmp_path / name
    source.write_bytes(takes[0].read_bytes())
    out = tmp_path / "out"
    out.mkdir()
    result = run("-q", "--tag", "--normalize-to", "-23", "--output-dir", out / "copies", "--save-state",
                 out / "states", "--plot", out, source)
    assert result.returncode == 0, result.stderr
    assert (out / "copies" / name).is_file()
    [state] = (out / "states").iterdir()
    assert len(os.fsencode(state.name)) <= 255 and state.name.endswith(".phst") and state.name.startswith("éé")
    assert [p.suffix for p in out.iterdir() if p.is_file()] == [".svg"]
    assert not [p for p in tmp_path.rglob("*") if ".phonalis-" in p.name]


def test_a_file_named_twice_is_measured_once(tmp_path, takes):
    (tmp_path / "again.wav").symlink_to(takes[0])
    result = run("--json", "-q", takes[0], takes[1], tmp_path / "again.wav", takes[0])
    assert result.returncode == 0
    assert errors(result.stderr) == [
        f"phonalis-scan: note: {tmp_path / 'again.wav'} is the same file as {takes[0]}: measured once",
        f"phonalis-scan: note: {takes[0]} is the same file as {takes[0]}: measured once"]
    doc = json.loads(result.stdout)
    assert [f["file"] for f in doc["files"]] == [str(takes[0]), str(takes[1])]
    assert doc["album"]["files"] == 2


def test_hints_only_where_they_apply(tmp_path, takes):
    result = run("--merge", "--output-dir", tmp_path / "x", "--normalize-to", "-23", takes[0])
    assert result.returncode == 2
    assert "--merge excludes --output-dir" in result.stderr.decode()
    assert "not an option" not in result.stderr.decode()
    result = run("--target", "-16", "-nothing.wav")
    assert "-nothing.wav is not an option" in result.stderr.decode() and "-16" not in result.stderr.decode()
