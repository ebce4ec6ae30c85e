"""The example script: the built-in reference tone, and a file measured as
phonalis-scan measures it."""

import importlib.util
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

import phonalis

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "measure_loudness.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("measure_loudness", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_reference_tone_and_its_wav(example, tmp_path, monkeypatch, capsys):
    wav = tmp_path / "tone.wav"
    monkeypatch.setattr("sys.argv", ["measure_loudness.py", "--write-wav", str(wav)])
    assert example.main() == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "EBU reference tone, 1 kHz stereo at -23 dBFS (20.0 s, 48000 Hz, 2 channels)"
    assert lines[1].startswith("Integrated loudness: -2")
    assert lines[2].endswith(": pass")
    samples, rate = sf.read(wav, dtype="float32")
    assert rate == 48000
    np.testing.assert_array_equal(samples, example.reference_tone())
    assert [p.name for p in tmp_path.iterdir()] == ["tone.wav"]


def test_a_file_reads_what_the_scanner_reads(example, tmp_path, monkeypatch, capsys):
    # Eight channels of a WAV without a mask are 7.1: channels 7 and 8 (the
    # sides) count, which the default roles of an array would leave out.
    rng = np.random.default_rng(3)
    samples = 0.05 * rng.standard_normal((3 * 48000, 8))
    samples[:, 6:] *= 4.0
    path = tmp_path / "mix71.wav"
    sf.write(path, samples, 48000, subtype="PCM_24")
    monkeypatch.setattr("sys.argv", ["measure_loudness.py", str(path)])
    assert example.main() == 0
    out = capsys.readouterr().out
    assert f"{path} (3.0 s, 48000 Hz, 8 channels)" in out
    assert f"Integrated loudness: {phonalis.measure_file(path).integrated_lufs:.2f} LUFS" in out


def test_an_unreadable_file_is_reported(example, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr("sys.argv", ["measure_loudness.py", str(tmp_path / "missing.wav")])
    assert example.main() == 1
    assert "no such file" in capsys.readouterr().err
