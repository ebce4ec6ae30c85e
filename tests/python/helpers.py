"""What the tests of the scanner and of the module share: where phonalis-scan is, how it is run
and its output read, the programmes and files they measure, and the built-in presets' limits.

The executable is taken from $PHONALIS_SCAN (for instance the installed one), else
build/tools/scan/phonalis-scan in the repository. The reference values come from
phonalis-scan-reference ($PHONALIS_SCAN_REFERENCE, else next to the scanner), which feeds the same
samples straight to the library's meters. Modules that write or read audio files ask for
soundfile themselves (pytest.importorskip), so that they are skipped without it.
"""

import hashlib
import json
import os
import pickle
import struct
import subprocess
from pathlib import Path

import numpy as np
import pytest

try:
    import soundfile as sf
except ImportError:  # the modules that need it skip themselves
    sf = None

ROOT = Path(__file__).resolve().parents[2]
SCAN = Path(os.environ.get("PHONALIS_SCAN", ROOT / "build" / "tools" / "scan" / "phonalis-scan"))
REFERENCE = Path(os.environ.get("PHONALIS_SCAN_REFERENCE", SCAN.parent / "phonalis-scan-reference"))

needs_scan = pytest.mark.skipif(not SCAN.is_file(), reason=f"phonalis-scan not built ({SCAN})")
needs_reference = pytest.mark.skipif(not REFERENCE.is_file(), reason=f"reference meter not built ({REFERENCE})")

FIGURES = [
    "integrated_lufs",
    "loudness_range_lu",
    "range_low_lufs",
    "range_high_lufs",
    "max_momentary_lufs",
    "max_shortterm_lufs",
    "sample_peak_dbfs",
    "true_peak_dbtp",
]


def run(*args, cwd=None):
    return subprocess.run([str(SCAN), *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=120)


def scan_json(*args):
    result = run("--json", *args)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def programme(seed, seconds, rate, channels):
    """Noise whose level steps every half second, so that the range is not zero."""
    rng = np.random.default_rng(seed)
    frames = int(seconds * rate)
    steps = rng.uniform(-30.0, -8.0, size=int(seconds * 2) + 1)
    level = 10 ** (np.repeat(steps, rate // 2)[:frames] / 20)
    signal = rng.standard_normal((frames, channels)) * level[:, None] * np.linspace(1.0, 0.5, channels)
    return np.clip(signal, -1.0, 1.0)


def write(path, samples, rate, subtype):
    sf.write(str(path), samples, rate, subtype=subtype)
    return path


def wav_header(channels, rate, frames, bits=16, mask=None):
    """A PCM WAV header, WAVE_FORMAT_EXTENSIBLE with a channel mask when `mask` is given."""
    block = channels * bits // 8
    if mask is None:
        fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, bits)
    else:
        guid = struct.pack("<IHH", 1, 0, 0x10) + bytes([0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
        fmt = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits, 22, bits, mask) + guid
    data = frames * block
    return (
        b"RIFF"
        + struct.pack("<I", 4 + 8 + len(fmt) + 8 + data)
        + b"WAVE"
        + b"fmt "
        + struct.pack("<I", len(fmt))
        + fmt
        + b"data"
        + struct.pack("<I", data)
    )


def write_raw_wav(path, samples16, rate, mask=None):
    samples16 = np.asarray(samples16, dtype="<i2")
    channels = samples16.shape[1] if samples16.ndim == 2 else 1
    frames = samples16.shape[0]
    path.write_bytes(wav_header(channels, rate, frames, mask=mask) + samples16.tobytes())
    return path


def reference(tmp_path, files_and_roles):
    """What the library's meters report for the files' samples (read back as float64)."""
    args = []
    for i, (path, roles) in enumerate(files_and_roles):
        samples, rate = sf.read(str(path), dtype="float64", always_2d=True)
        raw = tmp_path / f"reference-{i}.f64"
        np.ascontiguousarray(samples).tofile(raw)
        args += [rate, samples.shape[1], roles, raw]
    out = subprocess.run([str(REFERENCE), *map(str, args)], capture_output=True, text=True, check=True)
    for i in range(len(files_and_roles)):
        (tmp_path / f"reference-{i}.f64").unlink()
    return json.loads(out.stdout)


def scanned_with_stderr(*args, status=0):
    """The JSON document of a quiet run that ends with `status`, and its standard error."""
    result = run("--json", "-q", *args)
    assert result.returncode == status, result.stderr
    return json.loads(result.stdout), result.stderr


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def leftovers(folder):
    return [p.name for p in folder.iterdir() if ".phonalis-" in p.name]


def open_for_writing(pid, folder):
    """The temporary that the scanner has open for writing in `folder`, once it has (/proc/PID/fd)."""
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            target = os.readlink(f"{fds}/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                flags = int(info.read().split("flags:")[1].split()[0], 8)
        except (OSError, IndexError):
            continue
        if os.path.dirname(target) == str(folder) and ".phonalis-" in target and flags & os.O_ACCMODE != os.O_RDONLY:
            return target
    return None


def same_figures(a, b):
    """Two phonalis.Measurement objects with equal figures, NaN equal to NaN."""
    return pickle.dumps(a.as_dict()) == pickle.dumps(b.as_dict())


# Each built-in preset's limits: (integrated bounds, max true peak, max short-term).
PRESETS = {
    "ebu-r128": ((-23.2, -22.8), -1.0, None),
    "ebu-r128-live": ((-24.0, -22.0), -1.0, None),
    "ebu-r128-s1": ((-23.2, -22.8), -1.0, -18.0),
    "atsc-a85": ((-26.0, -22.0), -2.0, None),
    "aes-td1004": ((-20.0, -16.0), -1.0, None),
    "aes-td1008": ((-20.0, -16.0), -1.0, None),
    "aes-td1008-music": ((-17.0, -15.0), -1.0, None),  # a track alone
    "apple-podcasts": ((-17.0, -15.0), -1.0, None),
    "streaming": ((-15.0, -13.0), -1.0, None),
}
FIGURE_OF = {"integrated": "integrated_lufs", "true peak": "true_peak_dbtp", "max short-term": "max_shortterm_lufs"}
MARGIN = 0.01  # LU or dB inside or outside a limit


def preset_limit_cases():
    for name, ((low, high), peak, shortterm) in PRESETS.items():
        for bound, side in ((low, -1), (high, +1)):
            yield name, "integrated", bound, side
        yield name, "true peak", peak, +1
        if shortterm is not None:
            yield name, "max short-term", shortterm, +1
