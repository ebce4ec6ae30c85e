"""normalize(..., limiter=True): the target and the ceiling both, through the
library's true-peak limiter, checked by the meter and independently by 16x
resampling with SciPy."""

import math
import pickle
import re

import numpy as np
import pytest
from scipy.signal import resample_poly
from tones import RATE, music_like, podcast

import phonalis

CEILING = -1.0


def tone(frequency, amplitude, seconds, rate, phase=0.0, channels=2):
    t = np.arange(round(seconds * rate)) / rate
    return np.repeat((amplitude * np.sin(2 * np.pi * frequency * t + phase))[:, None], channels, axis=1)


def with_burst(base, burst, at_s, rate):
    """`base` with `burst` added from `at_s` seconds on."""
    out = base.copy()
    start = round(at_s * rate)
    out[start:start + burst.shape[0]] += burst[:out.shape[0] - start]
    return out


def ebu_single_period(rate, offset):
    """Like EBU Tech 3341 cases 20 to 23: a sine of fs/6 at 0.5 holding one
    period of fs/4 at 1.0, continuous in phase, made at 4 fs and brought down
    to fs through SciPy's anti-aliasing filter starting `offset` samples in."""
    fast = 4 * rate
    t = np.arange(3 * fast) / fast
    x = 0.5 * np.sin(2 * np.pi * rate / 6 * t)
    start = 1.5 * fast
    period = round(fast / (rate / 4))
    phase = 2 * np.pi * rate / 6 * t[int(start)]
    x[int(start):int(start) + period] = np.sin(phase + 2 * np.pi * rate / 4 * (t[int(start):int(start) + period] - t[int(start)]))
    taper = np.minimum(1.0, np.minimum(np.arange(x.size), np.arange(x.size)[::-1]) / (0.01 * fast))
    down = resample_poly((x * taper)[offset:], 1, 4)
    return np.repeat(down[:, None], 2, axis=1)


def scaled_to_peak(samples, rate, dbtp):
    return samples * 10 ** ((dbtp - phonalis.measure(samples, rate).true_peak_dbtp) / 20)


def programmes():
    """(name, samples, rate, how far above what gain alone reaches the target is set, in dB)."""
    table = []
    for rate in (48000, 44100):
        for channels in (1, 2, 6):
            table.append((f"speech-{rate}-{channels}", podcast(8.0, channels, rate, seed=channels), rate, 3.0))
        # Dense: each decibel of limiting costs nearly a decibel of loudness.
        table.append((f"music-{rate}", 0.1 * music_like(5.0, 2, rate, seed=3), rate, 1.5))
        burst = scaled_to_peak(tone(0.49 * rate, 0.9, 0.01, rate, 0.3), rate, 0.0)
        table.append((f"nyquist-{rate}", with_burst(podcast(6.0, 2, rate, seed=7, lufs=-16.0), burst, 2.0, rate),
                      rate, 3.0))
    # EBU Tech 3341 cases 15 to 19 as 10 ms bursts in speech, their true peak
    # 3 dB above the speech's; 20 to 23 as they are, 10 dB down.
    cases = {15: (4, 0.0), 16: (4, 45.0), 17: (6, 60.0), 18: (8, 67.5), 19: (4, 45.0)}
    for case, (divisor, degrees) in cases.items():
        burst = scaled_to_peak(tone(RATE / divisor, 1.0, 0.01, RATE, math.radians(degrees)), RATE, 0.0)
        speech = podcast(5.0, 2, RATE, seed=case, lufs=-16.0)
        table.append((f"case{case}", with_burst(speech, burst, 2.5, RATE), RATE, 3.0))
    for offset in range(4):
        table.append((f"case{20 + offset}", 0.316 * ebu_single_period(RATE, offset), RATE, 3.0))
    return table
PROGRAMMES = programmes()


def resampled_peak_dbtp(samples):
    """The independent check: 16x oversampling by SciPy's polyphase resampler."""
    return 20 * math.log10(np.max(np.abs(resample_poly(samples.astype(np.float64), 16, 1, axis=0))))


@pytest.mark.parametrize(("name", "samples", "rate", "over"), PROGRAMMES, ids=[p[0] for p in PROGRAMMES])
def test_the_limiter_reaches_the_target_under_the_ceiling(name, samples, rate, over):
    before = phonalis.measure(samples, rate)
    # A target `over` dB above what gain alone could reach under the ceiling.
    target = before.integrated_lufs + CEILING - before.true_peak_dbtp + over
    result = phonalis.normalize(samples, rate, target, max_true_peak=CEILING, limiter=True)
    out = result.samples
    after = phonalis.measure(out, rate)
    assert out.shape == samples.shape and out.dtype == np.float64
    assert result.limited and not result.unchanged and 1 <= result.passes <= 4
    assert abs(after.integrated_lufs - target) <= 0.1
    assert after.integrated_lufs == result.integrated_lufs and after.true_peak_dbtp == result.true_peak_dbtp
    assert after.true_peak_dbtp <= CEILING
    assert resampled_peak_dbtp(out) <= CEILING + 0.1
    assert over <= result.max_reduction_db <= 6.0
    # One gain per frame: the channels' ratios to the gained input agree to float rounding.
    gained = samples * 10 ** (result.gain_db / 20)
    if samples.ndim == 2 and samples.shape[1] > 1:
        loud = np.all(np.abs(samples) > 1e-3, axis=1)
        ratio = out[loud] / gained[loud]
        assert np.all(np.ptp(ratio, axis=1) <= 1e-12 * np.max(ratio, axis=1))
    # Where the limiter did nothing the samples are exactly the gained input;
    # that is so in speech's pauses, up to the release after each peak.
    unreduced = np.all(out == gained, axis=-1) if out.ndim == 2 else out == gained
    if name.startswith("speech"):
        assert unreduced.mean() > 0.1


def test_float32_input_comes_back_as_float32_under_the_ceiling():
    samples = podcast(6.0, 2, seed=31).astype(np.float32)
    result = phonalis.normalize(samples, RATE, -16.0, limiter=True)
    assert result.samples.dtype == np.float32
    after = phonalis.measure(result.samples, RATE)
    assert after.true_peak_dbtp <= CEILING and abs(after.integrated_lufs + 16.0) <= 0.05
    assert resampled_peak_dbtp(result.samples) <= CEILING + 0.1


def test_the_podcast_of_the_readme():
    """-22 LUFS with peaks at -3 dBTP to Apple's -16 LUFS under -1 dBTP: gain
    alone stops at -20 LUFS; the limiter takes about 4 dB off the peaks."""
    samples = podcast(60.0, 2, seed=1)
    before = phonalis.measure(samples, RATE)
    assert before.integrated_lufs == pytest.approx(-22.0, abs=0.1) and before.true_peak_dbtp == pytest.approx(-3.0)
    alone = phonalis.normalize(samples, RATE, -16.0)
    assert alone.limited and alone.gain_db == pytest.approx(2.0, abs=1e-6)
    result = phonalis.normalize(samples, RATE, -16.0, limiter=True)
    assert abs(result.integrated_lufs + 16.0) <= 0.05 and result.true_peak_dbtp <= -1.0
    assert result.max_reduction_db == pytest.approx(4.0, abs=0.5)
    assert 0.0 < result.seconds_above_1db < 10.0


def test_a_click_comes_out_at_its_frame():
    samples = 0.1 * tone(440.0, 1.0, 2.0, RATE)
    samples[30011] = [0.3, -0.3]
    before = phonalis.measure(samples, RATE)
    result = phonalis.normalize(samples, RATE, before.integrated_lufs - 1.0 - before.true_peak_dbtp + 3.0, limiter=True)
    assert np.argmax(np.abs(result.samples[:, 0])) == 30011
    assert result.samples[30011, 1] == -result.samples[30011, 0]


def test_the_result_is_a_normalized_tuple_with_figures():
    samples = podcast(4.0, 2, seed=4)
    result = phonalis.normalize(samples, RATE, -16.0, limiter=True)
    assert isinstance(result, phonalis.Normalized) and type(result) is phonalis.LimitedNormalized
    gained, gain_db, limited, unchanged = result
    assert gained is result.samples and (gain_db, limited, unchanged) == (result.gain_db, True, False)
    again = pickle.loads(pickle.dumps(result))
    assert again.max_reduction_db == result.max_reduction_db and again.passes == result.passes
    assert np.array_equal(again.samples, result.samples)
    assert "max_reduction_db=" in repr(result)
    # By gain alone the result stays the plain named tuple.
    assert type(phonalis.normalize(samples, RATE, -16.0)) is phonalis.Normalized


@pytest.mark.parametrize(
    "samples", [np.zeros((RATE, 2)), 0.5 * np.ones((1000, 2)), np.zeros(0)], ids=["silence", "too-short", "empty"]
)
def test_silence_and_short_audio_are_left_unchanged(samples):
    result = phonalis.normalize(samples, RATE, -16.0, limiter=True)
    assert result.unchanged and result.gain_db == 0.0 and not result.limited and result.passes == 0
    assert math.isnan(result.integrated_lufs) and result.max_reduction_db == 0.0
    assert np.array_equal(result.samples, samples)


def test_a_steady_tone_reaches_what_its_peaks_allow_and_no_more():
    samples = tone(997.0, 0.5, 3.0, RATE, 0.3, channels=1)
    before = phonalis.measure(samples, RATE)
    most = before.integrated_lufs + CEILING - before.true_peak_dbtp
    reached = phonalis.normalize(samples, RATE, most - 0.5, limiter=True)
    assert not reached.limited and reached.integrated_lufs == pytest.approx(most - 0.5, abs=1e-6)
    # Limiting a steady tone takes back every decibel of gain: the target is refused.
    with pytest.raises(ValueError, match=r"^reaching .* LUFS under -1\.0 dBTP needs .* dB of limiting, more than "
                                         r"the 6\.0 dB allowed: lower the target, raise max_reduction_db, or remix$"):
        phonalis.normalize(samples, RATE, most + 3.0, limiter=True)


def test_more_limiting_than_allowed_is_refused_with_the_figures():
    samples = podcast(6.0, 1, seed=5)
    before = phonalis.measure(samples, RATE)
    needed = before.true_peak_dbtp - 10.0 - before.integrated_lufs + 1.0
    message = (f"reaching -10.0 LUFS under -1.0 dBTP needs at least {needed:.1f} dB of limiting, more than the "
               "6.0 dB allowed: lower the target, raise max_reduction_db, or remix")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        phonalis.normalize(samples, RATE, -10.0, limiter=True)
    # About 7 dB of limiting: refused by default, done when allowed.
    with pytest.raises(ValueError, match="more than the 6.0 dB allowed"):
        phonalis.normalize(samples, RATE, -15.0, limiter=True)
    result = phonalis.normalize(samples, RATE, -15.0, limiter=True, max_reduction_db=12.0)
    assert 6.0 < result.max_reduction_db <= 12.0 and abs(result.integrated_lufs + 15.0) <= 0.05


@pytest.mark.parametrize(
    ("options", "message"),
    [({"max_true_peak": None}, "limiter=True needs a ceiling: give max_true_peak in dBTP"),
     ({"max_true_peak": 0.5},
      "max_true_peak must be -60 to 0 dBTP (above 0 dBTP the samples would pass full scale), got 0.5"),
     ({"max_reduction_db": -1.0}, "max_reduction_db must be 0 to 60 dB, got -1"),
     ({"look_ahead_ms": 0.0}, "look_ahead_ms must be 0.1 to 50 ms, got 0"),
     ({"release_ms": math.inf}, "release_ms must be 0 to 10000 ms, got inf")],
)
def test_limiter_argument_errors(options, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        phonalis.normalize(np.zeros(RATE), RATE, -16.0, limiter=True, **options)


def test_the_options_shape_the_gain_reduction():
    samples = podcast(8.0, 2, seed=8)
    fast = phonalis.normalize(samples, RATE, -16.0, limiter=True, release_ms=20.0)
    slow = phonalis.normalize(samples, RATE, -16.0, limiter=True, release_ms=500.0)
    long = phonalis.normalize(samples, RATE, -16.0, limiter=True, look_ahead_ms=10.0)
    for result in (fast, slow, long):
        assert phonalis.measure(result.samples, RATE).true_peak_dbtp <= CEILING
    # A slow release holds the gain down longer: more time above 1 dB, more gain to reach the target.
    assert slow.seconds_above_1db > fast.seconds_above_1db and slow.gain_db > fast.gain_db
    gained = samples * 10 ** (fast.gain_db / 20)
    assert np.mean(np.all(fast.samples == gained, axis=1)) > np.mean(np.all(slow.samples == samples * 10 ** (
        slow.gain_db / 20), axis=1))
