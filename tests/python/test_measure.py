"""measure(), measure_many() and normalize(): programme figures of arrays,
batches on native threads, and loudness normalisation under a true-peak
ceiling."""

import math
import pickle
import re
import threading

import numpy as np
import pytest
from helpers import same_figures as same

import phonalis
from phonalis import Meter

RATE = 48000
FIGURES = ["integrated_lufs", "loudness_range_lu", "range_low_lufs", "range_high_lufs", "max_momentary_lufs",
           "max_shortterm_lufs", "sample_peak_dbfs", "true_peak_dbtp", "duration_s", "relative_gate_lufs"]


def programme(seconds: float, channels: int = 2, seed: int = 0, level_db: float = -20.0) -> np.ndarray:
    """Noise whose level steps every 0.3 s around `level_db`, float64."""
    rng = np.random.default_rng(seed)
    frames = round(seconds * RATE)
    steps = 10 ** ((level_db + rng.uniform(-12, 6, size=frames // 14400 + 1)) / 20)
    return rng.standard_normal((frames, channels)) * np.repeat(steps, 14400)[:frames, None]


# --- measure --------------------------------------------------------------------------------


def test_figures_are_the_meters_own():
    samples = programme(12.0).astype(np.float32)
    result = phonalis.measure(samples, RATE)
    meter = Meter(RATE, 2)
    meter.add(samples)
    assert result.integrated_lufs == meter.integrated()
    assert result.loudness_range_lu == meter.loudness_range()
    assert result.relative_gate_lufs == meter.relative_threshold()
    assert result.sample_peak_dbfs == meter.sample_peak()
    assert result.true_peak_dbtp == meter.true_peak()
    assert [p["true_peak_dbtp"] for p in result.channel_peaks] == [meter.true_peak(c) for c in range(2)]
    assert (result.frames, result.channels, result.sample_rate, result.duration_s) == (12 * RATE, 2, RATE, 12.0)
    assert result.range_low_lufs < result.range_high_lufs
    assert result.range_high_lufs - result.range_low_lufs == pytest.approx(result.loudness_range_lu, abs=1e-9)


def test_maxima_cover_every_window_position():
    samples = programme(6.0, seed=1)
    result = phonalis.measure(samples, RATE, curves=True, curve_hop_ms=1)
    # The curves sample the windows every 48 frames; the maxima take every frame.
    assert result.max_momentary_lufs >= np.max(result.curves.momentary)
    assert result.max_momentary_lufs == pytest.approx(np.max(result.curves.momentary), abs=0.05)
    assert result.max_shortterm_lufs >= np.max(result.curves.short_term)
    assert result.max_shortterm_lufs == pytest.approx(np.max(result.curves.short_term), abs=0.01)


def test_curves_at_100_ms_are_the_meters_block_steps():
    samples = programme(5.0, seed=2).astype(np.float32)
    curves = phonalis.measure(samples, RATE, curves=True).curves
    meter = Meter(RATE, 2)
    meter.add(samples[:19200])
    momentary, short_term = [meter.momentary()], [meter.short_term()]
    for start in range(19200, len(samples) - 4799, 4800):
        meter.add(samples[start : start + 4800])
        momentary.append(meter.momentary())
        short_term.append(meter.short_term())
    assert curves.hop_ms == 100.0
    assert curves.times.tolist() == pytest.approx([0.4 + 0.1 * i for i in range(len(momentary))], abs=1e-12)
    # The curves come from the measurement's own window sums: equal to the meter's queries but for rounding.
    assert curves.momentary.tolist() == pytest.approx(momentary, rel=1e-13)
    assert curves.short_term.tolist() == pytest.approx(short_term, rel=1e-13)
    assert phonalis.measure(samples, RATE).curves is None


@pytest.mark.parametrize("hop", [1, 250, 1000, 60000])
def test_curve_hops(hop):
    curves = phonalis.measure(programme(3.0, seed=3), RATE, curves=True, curve_hop_ms=hop).curves
    hop_frames = (hop * RATE + 500) // 1000
    count = (3 * RATE - 19200) // hop_frames + 1
    assert curves.hop_ms == hop
    assert len(curves.times) == len(curves.momentary) == len(curves.short_term) == count
    assert isinstance(curves.times, np.ndarray) and curves.momentary.dtype == np.float64


@pytest.mark.parametrize(
    ("frames", "too_short"), [(0, True), (1, True), (19199, True), (19200, False)], ids=["0", "1", "19199", "19200"]
)
def test_short_audio_is_flagged_not_raised(frames, too_short):
    result = phonalis.measure(0.1 * np.ones((frames, 2)), RATE)
    assert result.too_short is too_short
    assert result.frames == frames
    if too_short:
        assert result.integrated_lufs == result.max_momentary_lufs == result.max_shortterm_lufs == -math.inf
        assert result.loudness_range_lu == 0.0
    else:
        assert math.isfinite(result.integrated_lufs)


def test_silence():
    result = phonalis.measure(np.zeros((RATE, 2), np.int16), RATE)
    assert not result.too_short
    assert result.integrated_lufs == result.sample_peak_dbfs == result.true_peak_dbtp == -math.inf
    assert result.relative_gate_lufs == -70.0


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.float32], ids=str)
@pytest.mark.parametrize("order", ["C", "F"])
def test_dtypes_measure_their_full_scale_values(dtype, order):
    scale = 2.0 ** (8 * np.dtype(dtype).itemsize - 1) if np.dtype(dtype).kind == "i" else 1.0
    codes = np.asarray(np.round(programme(4.0, seed=4) * (scale - 1)) if scale > 1 else programme(4.0, seed=4),
                       dtype=dtype, order=order)
    assert same(phonalis.measure(codes, RATE), phonalis.measure(codes.astype(np.float64) / scale, RATE))


def test_without_true_peak_the_true_peaks_are_nan():
    result = phonalis.measure(programme(2.0), RATE, true_peak=False)
    assert math.isnan(result.true_peak_dbtp)
    assert all(math.isnan(p["true_peak_dbtp"]) for p in result.channel_peaks)
    full = phonalis.measure(programme(2.0), RATE)
    assert result.integrated_lufs == full.integrated_lufs and result.sample_peak_dbfs == full.sample_peak_dbfs


def test_layout_names_the_channels():
    samples = programme(3.0, 6, seed=5)
    result = phonalis.measure(samples, RATE, layout="5.1")
    assert [p["label"] for p in result.channel_peaks] == ["L", "R", "C", "LFE", "Ls", "Rs"]
    assert result.integrated_lufs == phonalis.measure(samples, RATE).integrated_lufs  # the default roles
    assert phonalis.measure(samples, RATE, layout=[1, 2, 3, 4, 5, 6]).integrated_lufs != result.integrated_lufs


def test_result_pickles_and_gives_a_dict_in_the_scanners_order():
    result = phonalis.measure(programme(3.0, seed=6), RATE, curves=True, layout="stereo")
    copy = pickle.loads(pickle.dumps(result))
    assert same(copy, result)
    assert np.array_equal(copy.curves.momentary, result.curves.momentary)
    keys = list(result.as_dict())
    assert keys == ["sample_rate", "channels", "layout", "unmeasured_channels", "frames", *FIGURES, "too_short",
                    "channel_peaks"]
    assert (copy.layout, copy.unmeasured_channels) == ("stereo", [])
    assert all(getattr(result, key) == value for key, value in result.as_dict().items() if key in FIGURES)
    assert re.fullmatch(r"phonalis\.Measurement\(integrated_lufs=-\d+\.\d\d, .*\)", repr(result))


MEASURE_ERRORS = [
    (lambda: phonalis.measure(np.zeros((RATE, 2)), 8), ValueError, "sample_rate must be 16 to 2822400 Hz, got 8"),
    (lambda: phonalis.measure(np.zeros((RATE, 2)), 3000), ValueError,
     "the K-weighting filter is unstable at 3000 Hz; resample to at least 3364 Hz"),
    (lambda: phonalis.measure(np.zeros((RATE, 2)), RATE, curves=True, curve_hop_ms=0), ValueError,
     "curve_hop_ms must be 1 to 60000 ms, got 0"),
    (lambda: phonalis.measure(np.zeros((RATE, 2)), RATE, layout="5.1"), ValueError, "layout 5.1 has 6 channels, not 2"),
    (lambda: phonalis.measure(np.zeros((RATE, 2), np.uint16), RATE), TypeError,
     "samples of dtype uint16 are not audio samples as they stand: pass float or int16/int32 samples"),
    (lambda: phonalis.measure(np.full((RATE, 2), np.nan), RATE), ValueError,
     "samples contain NaN or infinity at frame 0"),
    (lambda: phonalis.measure(np.pad(np.full((1, 6), np.inf), ((500, 0), (0, 0))), RATE), ValueError,
     "samples contain NaN or infinity at frame 500"),
]


@pytest.mark.parametrize(("call", "error", "message"), MEASURE_ERRORS, ids=[e[2] for e in MEASURE_ERRORS])
def test_measure_errors(call, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call()


def test_nan_in_an_unmeasured_channel_is_an_error_too():
    samples = programme(2.0, 6, seed=7)
    samples[1000, 3] = np.nan  # the LFE of the default roles: not measured, but its peak would read NaN
    with pytest.raises(ValueError, match="at frame 1000$"):
        phonalis.measure(samples, RATE)


# --- measure_many ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def clips():
    """Clips of several lengths, channel counts and dtypes, with three that cannot be measured."""
    rng = np.random.default_rng(8)
    good = [programme(rng.uniform(0.2, 4.0), int(rng.integers(1, 7)), seed=s) for s in range(12)]
    good[3] = (good[3] * 32767).astype(np.int16)
    good[5] = good[5].astype(np.float32)
    nan = programme(1.0, seed=99)
    nan[300, 1] = np.nan
    return good[:4] + [np.zeros((100, 2), np.uint8)] + good[4:8] + [nan] + good[8:] + [np.zeros((4, 4, 4))]


@pytest.mark.parametrize("workers", [None, 1, 3, 64])
def test_measure_many_equals_one_by_one(clips, workers):
    batch = phonalis.measure_many(clips, RATE, workers=workers, curves=True)
    assert len(batch) == len(clips)
    for clip, result in zip(clips, batch):
        try:
            alone = phonalis.measure(clip, RATE, curves=True)
        except (TypeError, ValueError) as error:
            assert result.error == str(error)
            assert math.isnan(result.integrated_lufs) and result.as_dict() == {"error": str(error)}
            # A clip that was read keeps its shape; its length is not why it failed.
            read = "NaN or infinity" in str(error)
            assert (result.channels, result.sample_rate, result.frames) == (
                (clip.shape[1], RATE, clip.shape[0]) if read else (0, 0, 0))
            assert result.too_short is False
            continue
        assert result.error is None
        assert same(result, alone)
        assert np.array_equal(result.curves.short_term, alone.curves.short_term)


def _alone(clip, **options):
    """measure() on a thread of its own, so with new memory; the message of a ValueError instead."""
    out = []

    def run():
        try:
            out.append(phonalis.measure(clip, RATE, **options))
        except ValueError as error:
            out.append(str(error))

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return out[0]


def test_memory_handed_on_from_clip_to_clip_changes_no_figure():
    # measure() on one thread and measure_many on one worker hand each clip's
    # memory to the next of the same layout: after longer and shorter clips, a
    # clip with NaN, other layouts and dtypes, every figure is that of new memory.
    clips = [programme(4.0, seed=1), programme(0.6, seed=2), programme(3.5, seed=3), programme(1.0, seed=4),
             programme(2.0, 6, seed=5), programme(5.0, seed=6).astype(np.float32), programme(3.2, seed=7)]
    clips[3][1000, 1] = np.nan
    clips[6] = (clips[6] * 32767).astype(np.int16)
    expected = [_alone(clip) for clip in clips]
    batch = phonalis.measure_many(clips, RATE, workers=1)
    for clip, alone, many in zip(clips, expected, batch):
        try:
            again = phonalis.measure(clip, RATE)
        except ValueError as error:
            assert str(error) == alone == many.error
            continue
        assert same(again, alone) and same(many, alone)


def test_measure_many_takes_any_iterable_and_nothing():
    arrays = (programme(1.0, seed=s) for s in range(3))
    assert len(phonalis.measure_many(arrays, RATE)) == 3
    assert phonalis.measure_many([], RATE) == []


@pytest.mark.parametrize(
    ("options", "message"),
    [({"workers": 0}, "workers must be 1 or more (None: one per core), got 0"),
     ({"curve_hop_ms": 70000}, "curve_hop_ms must be 1 to 60000 ms, got 70000")],
)
def test_measure_many_argument_errors(options, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        phonalis.measure_many([np.zeros(RATE)], RATE, **options)


# --- normalize ------------------------------------------------------------------------------


def loud_peaky(seconds=4.0, seed=9):
    """Noise with sparse clicks: a high peak-to-loudness ratio, so that the ceiling bites."""
    samples = programme(seconds, seed=seed, level_db=-30.0)
    samples[::9973] = 0.9
    return samples


NORMALIZE_CASES = [
    # samples, target, ceiling
    (programme(4.0, seed=10), -23.0, -1.0),
    (programme(4.0, seed=11), -14.0, -1.0),
    (programme(4.0, seed=12), -5.0, -1.0),
    (programme(4.0, seed=13), -9.0, -6.0),
    (loud_peaky(), -16.0, -1.0),
    (loud_peaky(seed=14), -10.0, -2.0),
    (loud_peaky(seed=15).astype(np.float32), -16.0, 0.0),
    ((programme(4.0, seed=16) * 32767).astype(np.int16), -16.0, -1.0),
    (programme(4.0, 6, seed=17), -18.0, -3.0),
]


@pytest.mark.parametrize(("samples", "target", "ceiling"), NORMALIZE_CASES)
def test_normalize_reaches_the_target_without_exceeding_the_ceiling(samples, target, ceiling):
    before = phonalis.measure(samples, RATE)
    out, gain_db, limited, unchanged = phonalis.normalize(samples, RATE, target, max_true_peak=ceiling)
    after = phonalis.measure(out, RATE)
    assert not unchanged
    assert out.shape == samples.shape and out.flags.c_contiguous
    assert out.dtype == (np.float64 if samples.dtype == np.float64 else np.float32)
    assert after.true_peak_dbtp <= ceiling
    assert limited == (before.true_peak_dbtp + target - before.integrated_lufs > ceiling)
    if limited:
        assert after.integrated_lufs < target
        assert after.true_peak_dbtp == pytest.approx(ceiling, abs=1e-4)
    else:
        assert gain_db == target - before.integrated_lufs
        assert after.integrated_lufs == pytest.approx(target, abs=1e-5)


def test_normalize_without_a_ceiling_reaches_any_target():
    samples = loud_peaky(seed=18)
    out, gain_db, limited, _ = phonalis.normalize(samples, RATE, -5.0, max_true_peak=None)
    assert not limited and phonalis.measure(out, RATE).integrated_lufs == pytest.approx(-5.0, abs=1e-5)
    assert phonalis.measure(out, RATE).true_peak_dbtp > 0.0


@pytest.mark.parametrize(
    "samples", [np.zeros((RATE, 2)), 0.5 * np.ones((1000, 2)), np.zeros(0)], ids=["silence", "too-short", "empty"]
)
def test_normalize_leaves_silence_and_short_audio_unchanged(samples):
    result = phonalis.normalize(samples, RATE, -23.0)
    assert result.unchanged and result.gain_db == 0.0 and not result.limited
    assert np.array_equal(result.samples, samples)
    assert result.samples is not samples


@pytest.mark.parametrize(
    ("args", "options", "message"),
    [((np.zeros(RATE), RATE, -80.0), {}, "target_lufs must be -70 to 0 LUFS, got -80"),
     ((np.zeros(RATE), RATE, math.nan), {}, "target_lufs must be -70 to 0 LUFS, got nan"),
     ((np.zeros(RATE), RATE, -23.0), {"max_true_peak": 0.5},
      "max_true_peak must be -60 to 0 dBTP (above 0 dBTP the samples would pass full scale), got 0.5"),
     ((np.full(RATE, np.inf), RATE, -23.0), {}, "samples contain NaN or infinity at frame 0")],
)
def test_normalize_errors(args, options, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        phonalis.normalize(*args, **options)


@pytest.mark.parametrize("histogram", [False, True])
def test_measurements_carry_their_state(histogram):
    samples = programme(4.0, seed=19)
    result = phonalis.measure(samples, RATE, histogram=histogram)
    state = result.state
    assert (state.integrated(), state.loudness_range(), state.relative_threshold()) == (
        result.integrated_lufs, result.loudness_range_lu, result.relative_gate_lufs)
    assert (state.frames, state.channels, state.sample_rate) == (len(samples), 2, RATE)
    assert state.true_peak() == result.true_peak_dbtp
    assert pickle.loads(pickle.dumps(result)).state == state
    [batched] = phonalis.measure_many([samples], RATE, histogram=histogram)
    assert batched.state == state
    assert phonalis.measure_many([np.zeros(3, np.uint8)], RATE)[0].state is None
