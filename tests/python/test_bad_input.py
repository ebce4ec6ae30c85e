"""Hostile input to integrated_loudness: every outcome is a measurement or one
of the documented exceptions, never a crash.

Rows that hand the extension unusual memory (negative or zero strides,
misaligned or read-only buffers, huge shapes) run in a child interpreter, so
that a crash fails that row instead of killing the test session.
"""

import json
import math
import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

from phonalis import integrated_loudness

RATE = 48000
FRAMES = 19200  # 400 ms at 48 kHz: one gating block
INCOMPATIBLE = "incompatible function arguments"
OUT_OF_RANGE = "Requested value not within allowed range"
BAD_DIMENSIONS = "samples must be 1D (mono) or 2D (samples, channels)"
DOCUMENTED = (TypeError, ValueError, RuntimeError, MemoryError)


def tone(frames: int = FRAMES, channels: int = 2) -> np.ndarray:
    """A moderate, deterministic test signal, (frames, channels) float64."""
    t = np.arange(frames * channels, dtype=np.float64).reshape(frames, channels)
    return 0.25 * np.sin(t / 7.0) + 0.05 * np.cos(t / 3.0)


def reference(samples) -> float:
    """The measurement of the same values as a C-ordered float32 array."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        converted = np.ascontiguousarray(np.asarray(samples).astype(np.float32))
    return integrated_loudness(converted, RATE)


def assert_measurement(value) -> None:
    # The module measures into a histogram: a value is finite or, when no block
    # passes the gates, minus infinity; never NaN or plus infinity.
    assert isinstance(value, float)
    assert math.isfinite(value) or value == -math.inf


# --- Every dtype NumPy has ---------------------------------------------------------------

# Float dtypes are measured as their float32 values.
FLOAT_DTYPES = [np.float16, np.float32, np.float64, np.longdouble, ">f2", ">f4", ">f8", "<f8"]

# int16 and int32 are PCM: measured through the meter's integer layouts with full scale 1.0.
PCM_DTYPES = [(np.int16, 2.0**15), (np.int32, 2.0**31), (">i2", 2.0**15), (">i4", 2.0**31)]

# Other integers and booleans are no audio samples as they stand.
REFUSED_DTYPES = [np.bool_, np.int8, np.uint8, np.uint16, np.uint32, np.int64, np.uint64, ">u4", ">i8", "<u2"]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES, ids=str)
@pytest.mark.parametrize("scale", [1.0, 1000.0], ids=["unit", "large"])
def test_float_dtypes_measure_their_float32_values(dtype, scale):
    samples = (tone() * scale).astype(dtype)
    value = integrated_loudness(samples, RATE)
    assert_measurement(value)
    assert value == reference(samples)


@pytest.mark.parametrize(("dtype", "full_scale"), PCM_DTYPES, ids=[str(d) for d, _ in PCM_DTYPES])
@pytest.mark.parametrize("layout", ["c-order", "fortran-order", "strided"])
def test_pcm_dtypes_are_measured_at_full_scale_one(dtype, full_scale, layout):
    codes = np.round(tone(2 * RATE) * (full_scale - 1)).astype(dtype)
    samples = {"c-order": codes, "fortran-order": np.asfortranarray(codes), "strided": np.repeat(codes, 2, 0)[::2]}
    value = integrated_loudness(samples[layout], RATE)
    as_float = integrated_loudness((codes / full_scale).astype(np.float32), RATE)
    assert value > -30.0
    if full_scale == 2.0**15:
        assert value == as_float  # int16 / 2^15 is exact in float32
    else:
        assert value == pytest.approx(as_float, abs=0.1 + 1e-9)  # one 0.1 LU histogram bin at most


@pytest.mark.parametrize("dtype", REFUSED_DTYPES, ids=str)
@pytest.mark.parametrize("shape", [(FRAMES, 2), (FRAMES,), (3, 3, 3)], ids=["2-d", "1-d", "3-d"])
def test_other_integer_dtypes_are_refused(dtype, shape):
    samples = np.zeros(shape, dtype)
    with pytest.raises(TypeError) as raised:
        integrated_loudness(samples, RATE)
    assert str(raised.value) == (
        f"samples of dtype {samples.dtype} are not audio samples as they stand: pass float or int16/int32 samples"
    )


@pytest.mark.parametrize("dtype", [np.complex64, np.complex128, np.clongdouble], ids=str)
def test_complex_samples_lose_their_imaginary_part(dtype):
    samples = (tone() + 1j * tone()[::-1]).astype(dtype)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        value = integrated_loudness(samples, RATE)
    assert value == integrated_loudness(samples.real.astype(np.float32), RATE)


def test_a_cast_warning_raised_as_error_is_an_incompatible_argument():
    # Under an "error" warnings filter the cast fails inside argument
    # conversion; the call reports it cleanly instead of leaving an error set.
    samples = tone().astype(np.complex64)
    with warnings.catch_warnings():
        warnings.simplefilter("error", np.exceptions.ComplexWarning)
        with pytest.raises(TypeError, match=INCOMPATIBLE):
            integrated_loudness(samples, RATE)
    assert_measurement(integrated_loudness(tone(), RATE))


def full(value, dtype, shape=(FRAMES, 2)):
    return np.full(shape, value, dtype=dtype)


@pytest.mark.parametrize(
    ("samples", "expected"),
    [
        # numbers written as text are parsed by the cast
        pytest.param(tone().astype(str), "reference", id="unicode-numbers"),
        pytest.param(tone().astype(bytes), "reference", id="bytes-numbers"),
        pytest.param(full("loud", "U4"), TypeError, id="unicode-words"),
        pytest.param(full(b"loud", "S4"), TypeError, id="bytes-words"),
        pytest.param(tone().astype(object), "reference", id="object-floats"),
        pytest.param(full("0.1", object), "reference", id="object-number-strings"),
        pytest.param(full(None, object), ValueError, id="object-none-is-nan"),
        pytest.param(full(object(), object), TypeError, id="object-arbitrary"),
        pytest.param(np.zeros(FRAMES, dtype=[("l", "f4"), ("r", "f4")]), TypeError, id="structured-two-fields"),
        pytest.param(np.ones(FRAMES, dtype=[("x", "f4")]), "any", id="structured-one-field"),
        pytest.param(full(0, "V4"), TypeError, id="void"),
        pytest.param(full(1, "M8[s]"), "any", id="datetime64"),
        pytest.param(full(1, "m8[s]"), "any", id="timedelta64"),
        pytest.param([[0.5, 0.25]] * FRAMES, "reference", id="list-of-rows"),
        pytest.param([[0.5], [0.5, 0.25]], TypeError, id="ragged-list"),
        pytest.param(b"\x00" * 4096, TypeError, id="bytes-object"),
        pytest.param({"samples": 1}, "any", id="dict"),
    ],
)
def test_other_dtypes_and_objects(samples, expected):
    """`expected`: an exception class, "reference" (the values cast to float32),
    a value, or "any" (a measurement or a documented exception)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            value = integrated_loudness(samples, RATE)
        except DOCUMENTED as error:
            assert expected == "any" or (isinstance(expected, type) and isinstance(error, expected)), repr(error)
            return
    assert not isinstance(expected, type), f"measured {value}, expected {expected.__name__}"
    assert_measurement(value)
    if expected == "reference":
        assert value == reference(samples)
    elif isinstance(expected, float):
        assert value == expected


# --- Unusual values ------------------------------------------------------------------------


def with_value_at(value, frame, channel=0, dtype=np.float32):
    samples = tone().astype(dtype)
    samples[frame, channel] = value
    return samples


NON_FINITE = "samples contain NaN or infinity at frame {}"


@pytest.mark.parametrize(
    ("samples", "expected"),
    [
        pytest.param(full(np.nan, np.float32), NON_FINITE.format(0), id="all-nan"),
        pytest.param(full(np.inf, np.float32), NON_FINITE.format(0), id="all-inf"),
        pytest.param(full(-np.inf, np.float32), NON_FINITE.format(0), id="all-minus-inf"),
        pytest.param(with_value_at(np.nan, 0), NON_FINITE.format(0), id="nan-first"),
        pytest.param(with_value_at(np.nan, FRAMES - 1), NON_FINITE.format(FRAMES - 1), id="nan-last"),
        pytest.param(with_value_at(np.inf, FRAMES // 2, 1), NON_FINITE.format(FRAMES // 2), id="inf-middle"),
        pytest.param(with_value_at(-np.inf, 1000, 0, np.float64), NON_FINITE.format(1000), id="float64-minus-inf"),
        pytest.param(full(1e300, np.float64), NON_FINITE.format(0), id="float64-overflowing-float32"),
        pytest.param(full(np.finfo(np.float32).max, np.float32), "any", id="float32-max"),
        pytest.param(full(np.finfo(np.float32).smallest_subnormal, np.float32), -math.inf, id="subnormal"),
        pytest.param(full(-0.0, np.float32), -math.inf, id="negative-zero"),
        pytest.param(full(np.iinfo(np.int32).min, np.int32), "any", id="int32-min"),
        pytest.param(full(np.iinfo(np.int16).min, np.int16), "any", id="int16-min"),
    ],
)
def test_non_finite_and_extreme_samples(samples, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if isinstance(expected, str) and expected.startswith("samples"):
            with pytest.raises(ValueError, match=f"^{re.escape(expected)}$"):
                integrated_loudness(samples, RATE)
            return
        value = integrated_loudness(samples, RATE)
    assert_measurement(value)
    if expected != "any":
        assert value == expected


def test_nan_in_an_unmeasured_column_is_not_measured():
    # The fourth of six columns (the LFE by the default roles) is never filtered.
    samples = tone(FRAMES, 6).astype(np.float32)
    samples[100, 3] = np.nan
    clean = samples.copy()
    clean[100, 3] = 0.0
    assert integrated_loudness(samples, RATE) == integrated_loudness(clean, RATE)


def test_nan_after_seconds_of_audio_names_its_frame():
    samples = tone(3 * RATE).astype(np.float32)
    samples[-1, 0] = np.nan
    with pytest.raises(ValueError, match=f"^{re.escape(NON_FINITE.format(3 * RATE - 1))}$"):
        integrated_loudness(samples, RATE)


# --- Shapes, rates and channel counts -----------------------------------------------------


@pytest.mark.parametrize(
    ("samples", "rate", "error", "message"),
    [
        pytest.param(np.zeros(0, np.float32), RATE, ValueError, "audio too short", id="empty"),
        pytest.param(np.zeros((0, 2), np.float32), RATE, ValueError, "audio too short", id="no-frames"),
        pytest.param(np.zeros((0, 2**40), np.float32), RATE, ValueError, "audio too short", id="no-frames-wide"),
        pytest.param(np.zeros((FRAMES, 0), np.float32), RATE, ValueError, OUT_OF_RANGE, id="no-channels"),
        pytest.param(np.zeros((FRAMES, 65), np.float32), RATE, ValueError, OUT_OF_RANGE, id="65-channels"),
        pytest.param(np.zeros((0, 0, 0), np.float32), RATE, RuntimeError, BAD_DIMENSIONS, id="3d-empty"),
        pytest.param(np.zeros((FRAMES, 2, 1), np.float32), RATE, RuntimeError, BAD_DIMENSIONS, id="3d"),
        pytest.param(np.float32(0.5), RATE, RuntimeError, BAD_DIMENSIONS, id="0d"),
        pytest.param(None, RATE, RuntimeError, BAD_DIMENSIONS, id="none"),
        pytest.param(tone(), 2**31, TypeError, INCOMPATIBLE, id="rate-beyond-int32"),
        pytest.param(tone(), -(2**31) - 1, TypeError, INCOMPATIBLE, id="rate-below-int32"),
        pytest.param(tone(), 48000.0, TypeError, INCOMPATIBLE, id="rate-float"),
        pytest.param(tone(), "48000", TypeError, INCOMPATIBLE, id="rate-string"),
        pytest.param(tone(), -(2**31), ValueError, "audio too short", id="rate-int32-min"),
        pytest.param(tone(), 2**31 - 1, ValueError, "audio too short", id="rate-int32-max"),
        pytest.param(tone(), 0, ValueError, OUT_OF_RANGE, id="rate-zero"),
        pytest.param(tone(), True, ValueError, OUT_OF_RANGE, id="rate-true"),
        pytest.param(tone(2822401), 2822401, ValueError, OUT_OF_RANGE, id="rate-above-range"),
    ],
)
def test_shapes_and_rates_raise_documented_errors(samples, rate, error, message):
    with pytest.raises(error, match=re.escape(message)):
        integrated_loudness(samples, rate)


@pytest.mark.parametrize(
    ("frames", "channels", "rate"),
    [(7, 1, 16), (7, 64, 16), (1128960, 1, 2822400), (19200, 64, 48000), (1346, 3, 3364)],
)
@pytest.mark.filterwarnings("ignore:channels 7 to 64 of 64 are not measured:UserWarning")
def test_extreme_rates_and_channel_counts_measure(frames, channels, rate):
    assert_measurement(integrated_loudness(tone(frames, channels).astype(np.float32), rate))


@pytest.mark.parametrize("rate", [17, 100, 1000, 3000, 3363])
def test_unstable_k_weighting_rates_raise(rate):
    # A -20 dBFS 420 Hz sine would read far above full scale through a diverging filter.
    samples = (0.1 * np.sin(2 * np.pi * 420.0 * np.arange(10 * rate) / rate)).astype(np.float32)
    with pytest.raises(ValueError) as raised:
        integrated_loudness(samples, rate)
    assert str(raised.value) == f"the K-weighting filter is unstable at {rate} Hz; resample to at least 3364 Hz"


def test_numpy_integer_rate_is_accepted():
    assert integrated_loudness(tone(), np.int64(RATE)) == integrated_loudness(tone(), RATE)


# --- Unusual memory, each in a child interpreter ---------------------------------------------

# Each case builds its input in the child; the child prints either
# {"value": v} or {"error": "TypeName"}.
CHILD_CASES = {
    "reversed-frames": "samples = base[::-1]",
    "reversed-both": "samples = base[::-1, ::-1]",
    "every-other-frame": "samples = np.repeat(base, 2, axis=0)[::2]",
    "zero-stride-frames": "samples = np.broadcast_to(base[:1], base.shape)",
    "zero-stride-all": "samples = np.broadcast_to(np.float32(0.25), base.shape)",
    "fortran-order": "samples = np.asfortranarray(base)",
    "transposed-view": "samples = np.ascontiguousarray(base.T).T",
    "read-only": "samples = base.copy(); samples.flags.writeable = False",
    "read-only-bytes": "samples = np.frombuffer(base.tobytes(), np.float32).reshape(base.shape)",
    "misaligned": (
        "raw = bytearray(base.nbytes + 1)\n"
        "samples = np.frombuffer(raw, np.float32, count=base.size, offset=1).reshape(base.shape)\n"
        "samples[...] = base\n"
        "assert not samples.flags.aligned"
    ),
    "misaligned-read-only": (
        "raw = bytes(1) + base.tobytes()\n"
        "samples = np.frombuffer(raw, np.float32, count=base.size, offset=1).reshape(base.shape)"
    ),
    "memoryview": "samples = memoryview(base)",
    "big-endian-view": "samples = base.astype('>f4')[::-1]",
    "zero-stride-2-to-32-channels": "samples = np.broadcast_to(np.float32(0), (7, 2**32 + 2)); rate = 16",
    "zero-stride-2-to-31-channels": "samples = np.broadcast_to(np.float32(0), (7, 2**31)); rate = 16",
    "huge-frame-count-view": "samples = np.broadcast_to(np.float32(0.1), (2**40, 1))",
    "memmap-file": (
        "import tempfile\n"
        "f = tempfile.NamedTemporaryFile()\n"
        "samples = np.memmap(f.name, np.float32, 'w+', shape=base.shape)\n"
        "samples[...] = base"
    ),
}

CHILD = """
import json, sys, warnings
import numpy as np
from phonalis import integrated_loudness
warnings.simplefilter("ignore")
t = np.arange(2 * {frames}, dtype=np.float64).reshape({frames}, 2)
base = (0.25 * np.sin(t / 7.0) + 0.05 * np.cos(t / 3.0)).astype(np.float32)
rate = {rate}
{build}
try:
    value = integrated_loudness(samples, rate)
except Exception as error:
    print(json.dumps({{"error": type(error).__name__}}))
else:
    copy = np.array(samples, dtype=np.float32, order="C")
    print(json.dumps({{"value": value, "reference": integrated_loudness(copy, rate)}}))
"""


def run_child(build: str) -> dict:
    code = CHILD.format(frames=FRAMES, rate=RATE, build=build)
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, cwd=Path(__file__).parent
    )
    assert done.returncode == 0, f"child died with {done.returncode}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# Views that cannot be copied into C order in memory.
UNCOPYABLE = ("zero-stride-2-to-32-channels", "zero-stride-2-to-31-channels", "huge-frame-count-view")


@pytest.mark.parametrize("case", list(CHILD_CASES), ids=list(CHILD_CASES))
def test_unusual_memory_in_a_child(case):
    result = run_child(CHILD_CASES[case])
    if case in UNCOPYABLE:
        # the copy fails during argument conversion
        assert result == {"error": "TypeError"}
        return
    assert "error" not in result, result
    value = result["value"]
    assert math.isfinite(value) or value == -math.inf
    assert value == result["reference"]
