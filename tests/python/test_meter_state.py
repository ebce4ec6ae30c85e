"""phonalis.MeterState: taken from a meter, answering as the meter does,
through bytes and pickling unchanged, merged exactly; hostile bytes refused."""

import itertools
import math
import pickle

import numpy as np
import pytest

import phonalis
from phonalis import Meter, MeterState, merge_states

RATE = 48000


def programme(rate, channels, seconds, seed, level=0.3):
    """Noise whose level wanders, each channel a little quieter than the last."""
    rng = np.random.default_rng(seed)
    frames = int(seconds * rate)
    t = np.arange(frames) / rate
    envelope = 0.05 + 0.95 * (0.5 + 0.5 * np.sin(0.9 * t + seed))
    samples = level * rng.uniform(-1.0, 1.0, (frames, channels)) * envelope[:, None]
    return (samples / (1.0 + np.arange(channels) % 3)).astype(np.float32)


def measured(rate, channels, seconds, seed, histogram, level=0.3):
    meter = Meter(rate, channels, histogram=histogram)
    meter.add(programme(rate, channels, seconds, seed, level))
    return meter


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.mark.parametrize("histogram", [False, True], ids=["block_list", "histogram"])
@pytest.mark.parametrize("channels", [1, 2, 6])
def test_state_answers_as_its_meter_through_bytes_and_pickle(histogram, channels):
    meter = measured(RATE, channels, 4.5, 3, histogram)
    state = meter.state()
    for copy in (state, MeterState.from_bytes(state.to_bytes()), pickle.loads(pickle.dumps(state))):
        assert copy == state
        assert copy.to_bytes() == state.to_bytes()
        assert copy.integrated() == meter.integrated()
        assert copy.relative_threshold() == meter.relative_threshold()
        assert copy.loudness_range() == meter.loudness_range()
        assert copy.sample_peak(linear=True) == meter.sample_peak(linear=True)
        assert copy.true_peak() == meter.true_peak()
        for c in range(channels):
            assert copy.sample_peak(c, linear=True) == meter.sample_peak(c, linear=True)
            assert copy.true_peak(c) == meter.true_peak(c)
        assert copy.kind == ("histogram" if histogram else "block_list")
        assert copy.mode == meter.mode
        assert (copy.channels, copy.sample_rate, copy.frames) == (channels, RATE, int(4.5 * RATE))
        assert copy.block_count > 0


def test_taking_a_state_leaves_the_meter_as_it_was():
    audio = programme(RATE, 2, 6.0, 5)
    sampled, untouched = Meter(RATE, 2), Meter(RATE, 2)
    for meter in (sampled, untouched):
        meter.add(audio[: 3 * RATE])
    before = sampled.state()
    for meter in (sampled, untouched):
        meter.add(audio[3 * RATE :])
    assert sampled.state() == untouched.state()
    assert before.frames == 3 * RATE
    assert before != sampled.state()


def test_histogram_merges_are_the_same_in_any_order_and_grouping():
    sources = [(48000, 2, 5.0), (44100, 1, 4.0), (96000, 6, 3.5), (32000, 2, 7.0), (16000, 1, 3.2)]
    states = [measured(r, c, s, i, True, 0.05 + 0.2 * i).state() for i, (r, c, s) in enumerate(sources)]
    reference = merge_states(states)
    for order in itertools.permutations(states):
        assert merge_states(order).to_bytes() == reference.to_bytes()
    pairs = merge_states([merge_states(states[:2]), merge_states([states[2], merge_states(states[3:])])])
    assert pairs.to_bytes() == reference.to_bytes()
    assert merge_states(s for s in states) == reference  # any iterable
    assert reference.frames == sum(s.frames for s in states)
    assert reference.block_count == sum(s.block_count for s in states)
    assert reference.sample_peak(linear=True) == max(s.sample_peak(linear=True) for s in states)
    assert reference.true_peak() == max(s.true_peak() for s in states)
    assert (reference.channels, reference.sample_rate) == (0, 0)
    with pytest.raises(ValueError, match="no per-channel peaks"):
        reference.sample_peak(0)


def test_states_of_different_rates_say_so_and_keep_their_durations():
    # An album of 44.1 and 48 kHz files, mono and stereo.
    sources = [(44100, 2, 5.0), (48000, 2, 4.0), (44100, 1, 3.5), (48000, 2, 6.0)]
    states = [measured(r, c, s, i, True).state() for i, (r, c, s) in enumerate(sources)]
    album = merge_states(states)
    assert album.mixed_parameters == ("channels", "sample_rate")
    assert album.frames_per_rate == {44100: 8.5 * 44100, 48000: 10 * 48000}
    assert album.duration_s == pytest.approx(18.5, abs=1e-12)
    assert repr(album) == (f"<phonalis.MeterState histogram, mixed channel counts, 44100 and 48000 Hz, "
                           f"{album.frames} frames, {album.block_count} blocks>")
    assert math.isfinite(album.integrated()) and album.true_peak() == max(s.true_peak() for s in states)
    assert MeterState.from_bytes(album.to_bytes()).frames_per_rate == album.frames_per_rate
    stereo48 = merge_states([states[1], states[3]])
    assert stereo48.mixed_parameters == () and stereo48.frames_per_rate == {48000: 10 * 48000}
    assert stereo48.duration_s == 10.0
    rates_only = merge_states([states[0], states[1]])
    assert rates_only.mixed_parameters == ("sample_rate",) and rates_only.channels == 2
    assert rates_only.true_peak(1) == max(states[0].true_peak(1), states[1].true_peak(1))


@pytest.mark.parametrize(
    ("query", "flag", "meter"),
    [("true_peak", "TRUE_PEAK", lambda: Meter(RATE, 1, true_peak=False)),
     ("sample_peak", "SAMPLE_PEAK", lambda: Meter(RATE, 1, mode=phonalis.Mode.GLOBAL))],
)
def test_a_peak_the_state_did_not_measure_is_refused_as_by_the_meter(query, flag, meter):
    unmeasured = meter()
    unmeasured.add(programme(RATE, 1, 1.0, 1))
    keyword = flag.lower()
    for state in (unmeasured.state(), merge_states([measured(RATE, 1, 1.0, 2, False).state(), unmeasured.state()])):
        for channel in (None, 0):
            with pytest.raises(ValueError) as from_state:
                getattr(state, query)(channel)
            with pytest.raises(ValueError) as from_meter:
                getattr(unmeasured, query)(channel)
            assert str(from_state.value) == str(from_meter.value).replace("a meter built", "a state measured")
            assert str(from_state.value) == f"{query}() needs a state measured with {keyword}=True (phonalis.Mode.{flag})"
    no_true_peak = phonalis.measure(programme(RATE, 2, 1.0, 3), RATE, true_peak=False).state
    with pytest.raises(ValueError, match=r"^true_peak\(\) needs a state measured with true_peak=True"):
        no_true_peak.true_peak()


def test_block_lists_concatenate_in_order_and_keep_agreeing_channels():
    states = [measured(RATE, 2, s, i, False).state() for i, s in enumerate((3.5, 5.0, 4.0))]
    merged = merge_states(states)
    assert merged == merge_states([merge_states(states[:2]), states[2]])
    assert (merged.channels, merged.sample_rate) == (2, RATE)
    assert merged.sample_peak(1, linear=True) == max(s.sample_peak(1, linear=True) for s in states)
    assert merged.short_term_block_count == sum(s.short_term_block_count for s in states)


def test_one_state_merged_is_itself():
    state = measured(RATE, 2, 4.0, 1, True).state()
    assert merge_states([state]) == state
    assert merge_states([state, state]).integrated() == pytest.approx(state.integrated(), abs=1e-9)


def small_state():
    return measured(RATE, 1, 3.4, 2, True).state().to_bytes()


def flipped(data, index):
    changed = bytearray(data)
    changed[index] ^= 0xFF
    return bytes(changed)


@pytest.mark.parametrize(
    ("make", "error", "message"),
    [
        (lambda: b"", ValueError, "measurement state: no bytes"),
        (lambda: b"PHS", ValueError, "truncated at byte 3 of the 16-byte header"),
        (lambda: small_state()[:40], ValueError, "truncated at byte 40 of "),
        (lambda: b"RIFF" + bytes(60), ValueError, "wrong magic number"),
        (lambda: flipped(small_state(), 30), ValueError, "checksum mismatch"),
        (lambda: small_state()[:4] + b"\x07\x00" + small_state()[6:], ValueError, "unsupported version 7"),
        (lambda: small_state() + b"\x00", ValueError, "1 bytes after the end of the state"),
        (lambda: "PHST", TypeError, None),
    ],
    ids=["empty", "short_header", "truncated", "magic", "flipped", "version", "trailing", "str"],
)
def test_hostile_bytes_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        MeterState.from_bytes(make())


def test_every_truncation_and_flip_of_a_small_state_is_refused():
    data = small_state()
    for n in range(len(data)):
        with pytest.raises(ValueError, match="^measurement state: "):
            MeterState.from_bytes(data[:n])
    for i in range(len(data)):
        with pytest.raises(ValueError, match="^measurement state: "):
            MeterState.from_bytes(flipped(data, i))


def test_buffers_of_bytes_are_read():
    data = small_state()
    for buffer in (bytearray(data), memoryview(data), np.frombuffer(data, dtype=np.uint8)):
        assert MeterState.from_bytes(buffer).to_bytes() == data


@pytest.mark.parametrize(
    ("states", "error", "message"),
    [
        (lambda: [], ValueError, "at least one"),
        (lambda: [measured(RATE, 1, 1.0, 1, True).state(), measured(RATE, 1, 1.0, 1, False).state()], ValueError,
         "cannot be merged"),
        (lambda: [measured(RATE, 1, 1.0, 1, True).state(), b"PHST"], TypeError, r"states\[1\] must be"),
    ],
    ids=["empty", "mixed_kinds", "not_a_state"],
)
def test_merge_refuses(states, error, message):
    with pytest.raises(error, match=message):
        merge_states(states())


def test_channel_out_of_range_names_the_range():
    state = measured(RATE, 2, 1.0, 1, True).state()
    with pytest.raises(ValueError, match="channel must be 0 to 1 for a 2-channel state, got 2"):
        state.true_peak(2)
    assert "histogram" in repr(state)
    assert phonalis.MeterState is MeterState
