"""Type information: mypy finds the stub-only package phonalis-stubs without
any setting, it types a user's script, and the stubs match the module."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy")

USER_SCRIPT = """
    import numpy as np
    import numpy.typing as npt

    import phonalis


    def loudness(samples: npt.NDArray[np.float32], rate: int) -> float:
        meter = phonalis.Meter(rate, samples.shape[1], layout="stereo", histogram=True)
        meter.add(samples)
        peak: float = meter.true_peak(0, linear=True)
        return meter.integrated() + 0.0 * peak


    mode: phonalis.Mode = phonalis.Mode.GLOBAL | phonalis.Mode.TRUE_PEAK
    roles = [phonalis.Channel.LEFT, phonalis.Channel.RIGHT]
    meter = phonalis.Meter(48000, 2, mode=mode, layout=roles)
    version: str = phonalis.__version__
    print(loudness(np.zeros((48000, 2), np.float32), 48000), phonalis.integrated_loudness([0.0] * 48000, 48000))

    result = phonalis.measure(np.zeros((48000, 2)), 48000, curves=True)
    level: float = result.integrated_lufs
    if result.curves is not None:
        times: npt.NDArray[np.float64] = result.curves.times
    batch: list[phonalis.Measurement] = phonalis.measure_many([np.zeros(48000)], 48000, workers=2)
    files, album = phonalis.measure_files(["a.wav"], progress=lambda done, total: None)
    if album is not None:
        print(album.files, files[0].error)
    gained, gain_db, limited, unchanged = phonalis.normalize(np.zeros(48000), 48000, -23.0, max_true_peak=None)
    try:
        phonalis.measure_file("a.flac", layout="5.1")
        promo = phonalis.measure_file("promo.mxf", reader="gstreamer", tracks="1-6", layout="5.1")
        read: list[int] | None = promo.tracks
        first: int = phonalis.audio_tracks("promo.mxf")[0]["index"]
    except phonalis.AudioFileError as error:
        print(error.strerror)
"""

# Lines that a type checker must flag, with the error code mypy gives them.
MISTAKES = [
    ('phonalis.integrated_loudness(np.zeros(48000), "48000")', "arg-type"),
    ("phonalis.Meter(48000, 2).integrated(400)", "call-arg"),
    ("phonalis.Meter(48000, 2, true_peaks=True)", "call-arg"),
    ('text: str = phonalis.Meter(48000, 2).momentary()', "assignment"),
    ("phonalis.Meter(48000, 2).mode.bogus", "attr-defined"),
    ("phonalis.measure(np.zeros(10), 48000).integrated_lufs.upper()", "attr-defined"),
    ("phonalis.measure_files([1])", "list-item"),
    ("phonalis.normalize(np.zeros(10), 48000, -23.0).gain", "attr-defined"),
    ('phonalis.measure_file("a.mxf", reader="ffmpeg")', "arg-type"),
]


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for the module's runs, so that NumPy's stubs are read once."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(directory: Path, source: str, cache: Path) -> subprocess.CompletedProcess[str]:
    script = directory / "user.py"
    script.write_text(textwrap.dedent(source))
    # Run in the script's own folder, so that no configuration of this project applies.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache), script.name],
        cwd=directory, capture_output=True, text=True, timeout=300,
    )


def test_mypy_passes_a_user_script(tmp_path, mypy_cache):
    result = mypy(tmp_path, USER_SCRIPT, mypy_cache)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize(("line", "code"), MISTAKES, ids=[line for line, _ in MISTAKES])
def test_mypy_flags_mistakes(tmp_path, mypy_cache, line, code):
    result = mypy(tmp_path, "import numpy as np\nimport phonalis\n" + line + "\n", mypy_cache)
    assert result.returncode == 1, result.stdout
    [error] = [row for row in result.stdout.splitlines() if ": error: " in row]
    assert error.startswith("user.py:3:") and error.endswith(f"[{code}]")


def test_stubs_match_the_module():
    allowlist = Path(__file__).with_name("stubtest_allowlist.txt")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "phonalis", "--allowlist", str(allowlist)],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
