"""phonalis-scan's documents, byte for byte: every output format on a small set of files made here,
compared with stored copies (tests/python/golden/). The files are made by integer arithmetic alone, so
their samples, and so every figure, are the same on every machine; what may change from run to run
(the version, the folder of the test) is replaced before comparing.

PHONALIS_UPDATE_GOLDEN=1 writes the stored copies anew from the scanner under test (check the
difference before committing it).
"""

import os
import shutil
import struct
from pathlib import Path

import numpy as np
import pytest
from helpers import needs_scan, run

pytestmark = needs_scan

GOLDEN = Path(__file__).resolve().parent / "golden"
UPDATE = os.environ.get("PHONALIS_UPDATE_GOLDEN") == "1"


def noise(count, seed):
    """splitmix64 of the frame numbers: 16-bit values that depend on nothing but integer arithmetic."""
    with np.errstate(over="ignore"):
        x = (np.arange(count, dtype=np.uint64) + np.uint64(seed)) * np.uint64(0x9E3779B97F4A7C15)
        x ^= x >> np.uint64(30)
        x *= np.uint64(0xBF58476D1CE4E5B9)
        x ^= x >> np.uint64(27)
        x *= np.uint64(0x94D049BB133111EB)
        x ^= x >> np.uint64(31)
    return (x >> np.uint64(48)).astype(np.int64) - 32768


def programme(seconds, rate, channels, seed, levels):
    """Noise whose level steps every half second through `levels` (in 1/256 of full scale), as 16-bit PCM."""
    frames = int(seconds * rate)
    samples = noise(frames * channels, seed).reshape(frames, channels)
    step = np.repeat(np.resize(np.asarray(levels, dtype=np.int64), frames // (rate // 2) + 1), rate // 2)[:frames]
    return (samples * step[:, None] // 256).astype("<i2")


def write_wav(path, samples, rate):
    channels = samples.shape[1]
    data = samples.tobytes()
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * 2 * channels, 2 * channels, 16)
    path.write_bytes(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt +
                     b"data" + struct.pack("<I", len(data)) + data)
    return path


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    folder = tmp_path_factory.mktemp("golden")
    files = {
        "loud.wav": write_wav(folder / "loud.wav", programme(12.0, 48000, 2, 1, [40, 48, 60, 75, 95, 120, 150, 160, 130, 100, 80, 64, 50, 40, 32, 25, 20, 28, 36, 44, 52, 60, 68, 76]), 48000),
        "quiet.wav": write_wav(folder / "quiet.wav", programme(8.0, 44100, 2, 2, [8, 20, 12, 30]), 44100),
        "mono.wav": write_wav(folder / "mono.wav", programme(6.0, 32000, 1, 3, [50, 70, 90, 110, 80, 60, 45, 35, 30, 40, 55, 65]), 32000),
        "short.wav": write_wav(folder / "short.wav", programme(0.25, 48000, 2, 4, [64]), 48000),
    }
    (folder / "notes.wav").write_text("these are notes, not audio\n")
    files["notes.wav"] = folder / "notes.wav"
    return folder, files


def normalised(text, folder):
    """The text with the test's folder and the scanner's version replaced."""
    version = run("--version").stdout.split()[-1]
    text = text.replace(str(folder), "<dir>")
    text = text.replace(f'"version":"{version}"', '"version":"<version>"')
    text = text.replace(f'"version": "{version}"', '"version": "<version>"')
    return text


def compare(name, text):
    path = GOLDEN / name
    if UPDATE:
        GOLDEN.mkdir(exist_ok=True)
        path.write_text(text)
    assert path.is_file(), f"no stored copy {path}: run with PHONALIS_UPDATE_GOLDEN=1"
    assert text == path.read_text(), name


def outcome(result, folder):
    return (f"exit {result.returncode}\n--- stdout\n" + normalised(result.stdout, folder) + "--- stderr\n" +
            normalised(result.stderr, folder))


ALL = ["loud.wav", "quiet.wav", "mono.wav", "notes.wav", "short.wav"]

# Name of the stored copy, arguments, inputs.
RUNS = [
    ("table", [], ALL),
    ("json", ["--json", "--channels"], ALL),
    ("ndjson", ["--ndjson"], ALL),
    ("csv", ["--csv", "--channels"], ALL),
    ("target-table", ["--target", "-16", "--max-true-peak", "-1"], ALL),
    ("target-json", ["--json", "--target", "-16", "--max-true-peak", "-1"], ["loud.wav", "quiet.wav"]),
    ("preset-table", ["--preset", "ebu-r128"], ["loud.wav", "quiet.wav", "notes.wav"]),
    ("preset-json", ["--json", "--preset", "ebu-r128"], ["loud.wav", "quiet.wav", "notes.wav"]),
    ("preset-csv", ["--csv", "--preset", "ebu-r128"], ["loud.wav", "quiet.wav"]),
    ("preset-ndjson", ["--ndjson", "--preset", "streaming"], ["loud.wav", "quiet.wav"]),
    ("album-rule-json", ["--json", "--preset", "aes-td1008-music"], ["loud.wav", "quiet.wav", "mono.wav"]),
    ("album-rule-one-measured-table", ["--preset", "aes-td1008-music"], ["quiet.wav", "notes.wav"]),
    ("one-file-table", [], ["loud.wav"]),
    ("one-file-preset-json", ["--json", "--preset", "aes-td1008-music"], ["quiet.wav"]),
    ("no-true-peak-csv", ["--csv", "--no-true-peak"], ["loud.wav", "mono.wav"]),
    ("list-tracks", ["--list-tracks"], ["loud.wav", "notes.wav"]),
    ("list-tracks-json", ["--list-tracks", "--json"], ["loud.wav", "mono.wav"]),
]


@pytest.mark.parametrize("name, args, inputs", RUNS, ids=[r[0] for r in RUNS])
def test_documents(fixtures, name, args, inputs):
    folder, files = fixtures
    result = run("--quiet", *args, *inputs, cwd=folder)
    compare(name + ".txt", outcome(result, folder))


def test_list_presets():
    compare("list-presets.txt", outcome(run("--list-presets"), Path("/nonexistent")))


@pytest.mark.parametrize("extra", [[], ["--ndjson"]], ids=["json", "ndjson"])
def test_curve_csv_and_plots(fixtures, tmp_path, extra):
    folder, files = fixtures
    out = tmp_path / "out"
    out.mkdir()
    args = extra or ["--json"]
    result = run("--quiet", *args, "--curve-csv", out, "--plot", out, "--curve-hop", "10", "--target", "-20",
                 "loud.wav", "mono.wav", cwd=folder)
    text = outcome(result, folder).replace(str(out), "<out>")
    name = "curves-" + ("ndjson" if extra else "json")
    compare(name + ".txt", text)
    if not extra:
        for written in sorted(out.iterdir()):
            compare("curves-" + written.name.replace(".csv", ".csv.txt").replace(".svg", ".svg.txt"),
                    written.read_text())


def test_merge(fixtures, tmp_path):
    folder, files = fixtures
    states = tmp_path / "states"
    inputs = ["loud.wav", "quiet.wav", "mono.wav"]
    saved = run("--quiet", "--save-state", states, *inputs, cwd=folder)
    assert saved.returncode == 0, saved.stderr
    shutil.copy(files["notes.wav"], states / "notes.phst")
    paths = [Path("states") / f"{p}.phst" for p in inputs] + [Path("states") / "notes.phst"]
    for fmt in ["table", "json", "ndjson", "csv"]:
        args = [] if fmt == "table" else [f"--{fmt}"]
        result = run("--quiet", *args, "--preset", "ebu-r128", "--merge", *paths, cwd=tmp_path)
        compare(f"merge-{fmt}.txt", outcome(result, folder))
