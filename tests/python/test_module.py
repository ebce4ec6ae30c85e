"""The module's face: what it holds, its version and the docstrings of integrated_loudness."""

import re
from pathlib import Path

import phonalis

MODULE_DOC = (
    "Python bindings for libphonalis, for calculating integrated loudness in LUFS (ITU BS.1770 / EBU R 128)."
)

FUNCTION_DOC = (
    "\n"
    "Compute EBU\u2011R128 integrated loudness (LUFS).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "samples: numpy.ndarray float32\n"
    "    Mono 1D array (n_samples) or\n"
    "    interleaved 2D array (n_samples, n_channels).\n"
    "sample_rate: int\n"
    "    Sample rate in hertz.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    Integrated loudness in LUFS.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the audio is too short (<400 ms), has too many channels (>64), or the sample_rate is outside the "
    "supported range (16-2822400 Hz).\n"
)


def test_module_contents():
    assert phonalis.__name__ == "phonalis"
    public = {name for name in vars(phonalis) if not name.startswith("_")}
    assert public == {
        "integrated_loudness", "Meter", "Mode", "Channel", "measure", "measure_many", "normalize", "measure_file",
        "audio_tracks", "measure_files", "Measurement", "Curves", "Normalized", "LimitedNormalized", "AudioFileError",
        "MeterState", "merge_states", "Preset", "Verdict", "presets", "check", "check_album", "report",
        "write_tags", "normalize_file", "Normalization",
    }
    # What pickles of measurements, states and presets call, and the table of
    # the figures that the stub is checked against.
    private = {name for name in vars(phonalis) if name.startswith("_") and not name.startswith("__")}
    assert private == {"_measurement_from_state", "_meter_state_from_bytes", "_preset_from_dict", "_programme_figures"}


def test_version_is_the_project_version():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    assert phonalis.__version__ == re.search(r"project\(phonalis VERSION ([0-9.]+)", cmake).group(1)


def test_module_docstring():
    assert phonalis.__doc__ == MODULE_DOC


def test_function_docstring():
    # pybind11 writes the signature line, an empty line, the docstring and a newline.
    signature, _, rest = phonalis.integrated_loudness.__doc__.partition("\n")
    assert re.fullmatch(r"integrated_loudness\(samples: .+, sample_rate: .+\) -> float", signature)
    assert rest == "\n" + FUNCTION_DOC + "\n"
    assert "EBU\u2011R128".encode() == b"EBU\xe2\x80\x91R128"
