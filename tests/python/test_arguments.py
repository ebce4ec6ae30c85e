"""Argument conversion and the checks, in their order, with their errors."""

import re

import warnings

import numpy as np
import pytest

from phonalis import integrated_loudness

OUT_OF_RANGE = "Requested value not within allowed range"
BAD_DIMENSIONS = "samples must be 1D (mono) or 2D (samples, channels)"


def too_short(ms: str) -> str:
    return f"audio too short: need at least 400.000000 ms, got {ms} ms"


@pytest.mark.parametrize(
    ("frames", "rate"),
    [
        (19200, 48000),  # exactly 400 ms
        (17640, 44100),
        (17642, 44105),  # 0.4 s to the last bit
        (7, 16),  # lowest rate
        (1128960, 2822400),  # highest rate
    ],
)
def test_accepts_400_ms(frames, rate):
    assert isinstance(integrated_loudness(np.zeros(frames, np.float32), rate), float)


@pytest.mark.parametrize(
    ("samples", "rate", "ms"),
    [
        (np.zeros(19199, np.float32), 48000, "399.979167"),
        (np.zeros((19199, 2), np.float32), 48000, "399.979167"),
        (np.zeros(0, np.float32), 48000, "0.000000"),
        (np.zeros((0, 2), np.float32), 48000, "0.000000"),
        (np.zeros(6, np.float32), 16, "375.000000"),
        (np.zeros(48000, np.float32), -48000, "-1000.000000"),
        (np.zeros(12, np.float32), -1, "-12000.000000"),
        # a short recording is reported before a bad rate or channel count
        (np.zeros(5, np.float32), 15, "333.333333"),
        (np.zeros((100, 65), np.float32), 48000, "2.083333"),
        (np.zeros((100, 0), np.float32), 2822401, "0.035431"),
    ],
)
def test_too_short(samples, rate, ms):
    with pytest.raises(ValueError) as raised:
        integrated_loudness(samples, rate)
    assert str(raised.value) == too_short(ms)


@pytest.mark.parametrize(
    ("samples", "rate"),
    [
        # a zero rate makes the duration infinite: it fails on the rate check
        (np.zeros(1, np.float32), 0),
        (np.zeros(48000, np.float32), 15),
        (np.zeros(1128961, np.float32), 2822401),
        (np.zeros((48000, 0), np.float32), 48000),
        (np.zeros((48000, 65), np.float32), 48000),
        (np.zeros((48000, 1000), np.float32), 48000),
    ],
)
def test_rate_and_channels_out_of_range(samples, rate):
    with pytest.raises(ValueError, match=f"^{OUT_OF_RANGE}$"):
        integrated_loudness(samples, rate)


@pytest.mark.parametrize("channels", [1, 2, 5, 64])
def test_accepts_1_to_64_channels(channels):
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "channels 7 to 64 of 64 are not measured", UserWarning)
        assert integrated_loudness(np.zeros((19200, channels), np.float32), 48000) == -np.inf


@pytest.fixture
def huge_channel_count(tmp_path, request):
    """A C-contiguous float32 array of 7 frames and `request.param` channels,
    mapped from a sparse file so that no memory is touched."""
    channels = request.param
    path = tmp_path / "wide.f32"
    try:
        with open(path, "wb") as f:
            f.truncate(7 * channels * 4)
        array = np.memmap(path, dtype=np.float32, mode="r", shape=(7, channels))
    except (OSError, ValueError) as error:
        pytest.skip(f"no sparse file of that size here: {error}")
    yield array
    del array


@pytest.mark.parametrize(
    "huge_channel_count",
    [2**32 + 2, 2**32 + 1, 2**31 + 1],  # as a 32-bit int: 2, 1 and negative
    indirect=True,
)
def test_channel_count_checked_in_full(huge_channel_count):
    assert huge_channel_count.flags.c_contiguous
    with pytest.raises(ValueError, match=f"^{OUT_OF_RANGE}$"):
        integrated_loudness(huge_channel_count, 16)


@pytest.mark.parametrize(
    "samples",
    [
        np.float32(0.5),
        np.array(0.5, np.float32),
        0.5,
        np.zeros((48000, 2, 1), np.float32),
        np.zeros((1, 1, 1), np.float32),  # too short too, but the dimensions come first
        np.zeros((0, 2, 2), np.float32),
        np.zeros((48000, 1, 1, 1), np.float32),
    ],
    ids=["numpy-scalar", "0-d", "float", "3-d", "3-d-short", "3-d-empty", "4-d"],
)
def test_dimensions_other_than_1_or_2(samples):
    with pytest.raises(RuntimeError, match=f"^{re.escape(BAD_DIMENSIONS)}$"):
        integrated_loudness(samples, 48000)


@pytest.mark.parametrize(
    ("samples", "rate"),
    [
        (np.zeros(48000, np.float32), 48000.0),
        (np.zeros(48000, np.float32), "48000"),
        (np.zeros(48000, np.float32), None),
        (np.zeros(48000, np.float32), 2**31),  # does not fit a 32-bit int
        (np.zeros(48000, np.float32), -(2**31) - 1),
        (object(), 48000),
        (["a", "b"], 48000),
    ],
)
def test_unconvertible_arguments(samples, rate):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        integrated_loudness(samples, rate)


def test_keyword_arguments(noise):
    stereo = noise[:, :2]
    positional = integrated_loudness(stereo, 48000)
    assert integrated_loudness(samples=stereo, sample_rate=48000) == positional
    assert integrated_loudness(sample_rate=48000, samples=stereo) == positional
    assert integrated_loudness(stereo, sample_rate=48000) == positional
    with pytest.raises(TypeError):
        integrated_loudness(stereo, rate=48000)
    with pytest.raises(TypeError):
        integrated_loudness(stereo)
