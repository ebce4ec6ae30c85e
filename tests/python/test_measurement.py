"""What integrated_loudness measures: closed-form levels, channel roles, and
the conversions of the input to C-ordered float32."""

import warnings

import numpy as np
import pytest
from tones import RATE, default_weights, expected_sine_loudness, sine

from phonalis import integrated_loudness


def words(channels):
    """Channel numbers as the warnings give them: "7", "7 and 8", "7 to 64"."""
    if len(channels) >= 3:
        return f"{channels[0]} to {channels[-1]}"
    return " and ".join(map(str, channels))


@pytest.mark.parametrize(
    ("frequency", "dbfs", "channels", "playing"),
    [
        (1000.0, -23.0, 1, [0]),
        (1000.0, -23.0, 2, [0, 1]),  # the EBU reference tone
        (997.0, -20.0, 1, [0]),
        (997.0, -3.0, 2, [0, 1]),
        (1000.0, -40.0, 3, [0, 1, 2]),
        (440.0, -30.0, 4, [0, 1, 2, 3]),
        (1000.0, -23.0, 5, [3]),  # Ls of five channels counts 1.41
        (1000.0, -23.0, 6, [0, 1, 2, 3, 4, 5]),  # column 3 is not measured
        (1000.0, -23.0, 6, [5]),
        (2000.0, -10.0, 64, list(range(64))),
        (1000.0, -23.0, 8, [3, 6, 7]),  # only unused columns: nothing to measure
    ],
)
@pytest.mark.filterwarnings("ignore:channels 7 (and|to) .* not measured:UserWarning")
def test_steady_sine(frequency, dbfs, channels, playing):
    amplitude = 10 ** (dbfs / 20)
    tone = sine(frequency, amplitude, 20.0)
    samples = np.zeros((tone.size, channels), np.float32)
    samples[:, playing] = tone[:, None]
    measured = integrated_loudness(samples, RATE)
    weights = [default_weights(channels)[c] for c in playing]
    if not any(weights):
        assert measured == -np.inf
        return
    # Blocks are counted in 0.1 LU histogram bins, so the result is the centre
    # of the bin that holds the exact value.
    assert measured == pytest.approx(expected_sine_loudness(frequency, amplitude, weights), abs=0.051)


def test_reference_tone():
    # EBU Tech 3341 case 1: a 1 kHz stereo sine at -23 dBFS reads -23.0 +- 0.1 LUFS;
    # on one channel it reads 10 log10(2) lower.
    tone = sine(1000.0, 10 ** (-23 / 20), 20.0)
    stereo = integrated_loudness(np.stack([tone, tone], axis=1), RATE)
    assert stereo == pytest.approx(-23.0, abs=0.1)
    assert integrated_loudness(tone, RATE) == pytest.approx(stereo - 10 * np.log10(2), abs=0.1)


@pytest.mark.parametrize("rate", [44100, 96000, 192000])
def test_sine_at_other_rates(rate):
    amplitude = 10 ** (-23 / 20)
    tone = sine(1000.0, amplitude, 10.0, rate)
    expected = expected_sine_loudness(1000.0, amplitude, (1.0, 1.0))
    assert integrated_loudness(np.stack([tone, tone], axis=1), rate) == pytest.approx(expected, abs=0.06)


def test_mono_is_one_column(noise):
    assert integrated_loudness(noise[:, 0], RATE) == integrated_loudness(noise[:, :1], RATE)


@pytest.mark.parametrize("shape", [(19200,), (RATE * 3, 2), (RATE, 64)])
@pytest.mark.filterwarnings("ignore:channels 7 to 64 of 64 are not measured:UserWarning")
def test_silence(shape):
    assert integrated_loudness(np.zeros(shape, np.float32), RATE) == -np.inf


def test_below_absolute_gate():
    tone = sine(1000.0, 10 ** (-75 / 20), 2.0)
    assert integrated_loudness(tone, RATE) == -np.inf


def test_fewer_frames_than_first_block():
    # 17642 frames at 44105 Hz are exactly 0.4 s but the first gating block
    # needs 4 x 4411 = 17644 frames.
    tone = sine(1000.0, 0.5, 17642 / 44105, 44105)
    assert tone.size == 17642
    assert integrated_loudness(tone, 44105) == -np.inf
    assert np.isfinite(integrated_loudness(sine(1000.0, 0.5, 17644 / 44105, 44105), 44105))


@pytest.mark.parametrize(
    ("columns", "unused"),
    [(6, [3]), (7, [3, 6]), (8, [3, 6, 7]), (64, [3, *range(6, 64)])],
)
def test_default_roles_leave_columns_out(rng, columns, unused):
    # The specified default roles stay; what they leave out besides the LFE is named in a warning.
    samples = (0.1 * rng.standard_normal((2 * RATE, columns))).astype(np.float32)
    left_out = [c + 1 for c in unused if c != 3]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        measured = integrated_loudness(samples, RATE)
    assert [str(w.message).split(":")[0] for w in caught] == (
        [f"channel{'s' if len(left_out) > 1 else ''} {words(left_out)} of {columns} "
         f"{'are' if len(left_out) > 1 else 'is'} not measured"] if left_out else [])
    assert all(w.category is UserWarning for w in caught)
    silenced = samples.copy()
    silenced[:, unused] = 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        assert integrated_loudness(silenced, RATE) == measured
    # What remains is L R C Ls Rs, the default five-channel layout.
    assert integrated_loudness(np.delete(samples, unused, axis=1), RATE) == pytest.approx(measured, abs=1e-9)


def test_surround_columns_count_1_41(noise):
    front = np.zeros_like(noise[:, :6])
    front[:, 0] = noise[:, 0]
    surround = np.zeros_like(front)
    surround[:, 4] = noise[:, 0]
    difference = integrated_loudness(surround, RATE) - integrated_loudness(front, RATE)
    assert difference == pytest.approx(10 * np.log10(1.41), abs=0.1)


@pytest.mark.parametrize(
    "convert",
    [
        lambda x: x.astype(np.float64),
        lambda x: x.astype(np.float64).tolist(),
        lambda x: tuple(map(tuple, x.astype(np.float64))),
        lambda x: x.astype(">f4"),  # byte-swapped
        lambda x: np.asfortranarray(x),
    ],
    ids=["float64", "list", "tuple", "big-endian", "fortran-order"],
)
def test_inputs_become_c_ordered_float32(noise, convert):
    stereo = np.ascontiguousarray(noise[:, :2])
    assert integrated_loudness(convert(stereo), RATE) == integrated_loudness(stereo, RATE)


def test_float64_values_are_rounded_to_float32(rng):
    precise = 0.1 * rng.standard_normal((RATE, 2))
    assert integrated_loudness(precise, RATE) == integrated_loudness(precise.astype(np.float32), RATE)


@pytest.mark.parametrize(
    "view",
    [
        lambda planar: planar.T,  # (channels, frames) read as (frames, channels)
        lambda planar: planar[:, ::-1].T,
        lambda planar: np.repeat(planar, 2, axis=1)[:, ::2].T,
    ],
    ids=["transposed", "reversed", "strided"],
)
def test_views_are_measured_as_frames_by_channels(noise, view):
    planar = np.ascontiguousarray(noise[:, :3].T)
    samples = view(planar)
    assert not samples.flags.c_contiguous
    assert integrated_loudness(samples, RATE) == integrated_loudness(np.ascontiguousarray(samples), RATE)


def test_calls_share_no_state(noise):
    loud, quiet = noise[:, :2], 0.01 * noise[:, :2]
    first = integrated_loudness(loud, RATE)
    integrated_loudness(quiet, RATE)
    assert integrated_loudness(loud, RATE) == first
