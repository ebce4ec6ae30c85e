"""No object of the module can be had unbuilt: __new__ without __init__,
copies and crafted pickles either build a whole object or raise, and a
pickled state is checked before it becomes an object."""

import copy
import math
import pickle
import re

import numpy as np
import pytest

import phonalis
from phonalis import Measurement, Meter, MeterState

RATE = 48000


@pytest.fixture(scope="module")
def measurement():
    rng = np.random.default_rng(4)
    samples = (0.1 * rng.standard_normal((3 * RATE, 6))).astype(np.float32)
    return phonalis.measure(samples, RATE, layout="5.1", curves=True)


@pytest.mark.parametrize("cls", [Measurement, MeterState], ids=["Measurement", "MeterState"])
def test_classes_without_a_constructor_refuse_new(cls):
    message = f"^phonalis.{cls.__name__} cannot be created directly: "
    with pytest.raises(TypeError, match=message):
        cls.__new__(cls)
    with pytest.raises(TypeError, match=message):
        cls()
    # A pickle that asks for the bare object (copyreg.__newobj__), as a
    # crafted one would.
    with pytest.raises(TypeError, match=message):
        pickle.loads(b"\x80\x02cphonalis\n" + cls.__name__.encode() + b"\n)\x81.")


def test_a_meter_is_built_in_new():
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        Meter.__new__(Meter)
    samples = (0.1 * np.random.default_rng(2).standard_normal((RATE, 2))).astype(np.float32)
    built, called = Meter.__new__(Meter, RATE, 2, true_peak=False), Meter(RATE, 2, true_peak=False)
    for meter in (built, called):
        meter.add(samples)
    assert built.integrated() == called.integrated() and math.isfinite(built.integrated())
    assert built.mode == called.mode
    with pytest.raises(TypeError, match="cannot pickle"):
        copy.copy(meter)


def test_subclasses_of_meter_still_build_their_meter():
    class Stereo(Meter):
        def __init__(self, rate):
            super().__init__(rate, 2)

    class Plain(Meter):
        pass

    assert (Stereo(44100).sample_rate, Stereo(44100).channels) == (44100, 2)
    assert Plain(RATE, 1).channels == 1

    class Forgetful(Meter):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match="__init__.. must be called when overriding __init__"):
        Forgetful()


def test_pickles_and_copies_are_whole(measurement):
    results, album = phonalis.measure_files([__file__])  # no audio: a failed result
    failed = results[0]
    assert failed.error.startswith("not an audio file libsndfile or GStreamer can read") and album is None
    for original in (measurement, failed):
        for twin in (pickle.loads(pickle.dumps(original)), copy.copy(original), copy.deepcopy(original)):
            assert twin.as_dict().keys() == original.as_dict().keys()
            assert repr(twin) == repr(original)
            assert twin.state == original.state
    assert pickle.loads(pickle.dumps(measurement)).channel_peaks == measurement.channel_peaks
    assert np.array_equal(pickle.loads(pickle.dumps(measurement)).curves.momentary, measurement.curves.momentary)
    state = measurement.state
    assert pickle.loads(pickle.dumps(state)) == state and copy.copy(state) == state


FIRST_VERSION_FIGURES = [
    "integrated_lufs", "loudness_range_lu", "range_low_lufs", "range_high_lufs", "max_momentary_lufs",
    "max_shortterm_lufs", "sample_peak_dbfs", "true_peak_dbtp", "duration_s", "relative_gate_lufs",
]
FIRST_VERSION_FIELDS = [
    "sample_peak", "true_peak", "channel_peaks", "frames", "channels", "sample_rate", "too_short", "curves",
    "labels", "file", "container", "encoding", "error", "files", "state", "layout", "unmeasured_channels",
    "reader", "tracks", "normalization",
]


def first_version(state):
    """A measurement's pickled state as the first version pickled it: a tuple
    of 21 fields, the figures a list by position."""
    return ([state["figures"][key] for key in FIRST_VERSION_FIGURES],) + tuple(
        state[key] for key in FIRST_VERSION_FIELDS
    )


def replaced(state, index, value):
    changed = list(state)
    changed[index] = value
    return tuple(changed)


def with_list_item(state, index, item, value):
    changed = list(state[index])
    changed[item] = value
    return replaced(state, index, changed)


TAMPERED = [
    ("short", lambda s: s[:15], "a state of 15 fields, not 21"),
    ("figures", lambda s: replaced(s, 0, s[0][:9]), "the figures holds 9 values, not 10"),
    ("figure type", lambda s: with_list_item(s, 0, 0, "-23"), "the figures holds something other than floats"),
    ("peak type", lambda s: replaced(s, 1, 1), "the sample peak is not a float"),
    ("channel peaks", lambda s: with_list_item(s, 3, 0, [0.1, 0.2, 0.3]), "a channel's peaks holds 3 values, not 4"),
    ("peaks count", lambda s: replaced(s, 3, s[3][:5]), "5 channel peaks for 6 channels"),
    ("negative frames", lambda s: replaced(s, 4, -1), "the frame count has the wrong type or is out of range"),
    ("channels", lambda s: replaced(s, 5, 65), "channel count 65 is not 0 to 64"),
    ("rate", lambda s: replaced(s, 6, 8), "sample rate 8 Hz is not 0 or 16 to 2822400 Hz"),
    ("too_short", lambda s: replaced(s, 7, 0), "too_short is not a bool"),
    ("curves", lambda s: replaced(s, 8, (100.0, [0.4], [], [])), "the curves differ in length"),
    ("hop", lambda s: replaced(s, 8, (0.0, [], [], [])), "the curves' hop is not a positive number"),
    ("labels", lambda s: replaced(s, 9, ["L", "R"]), "2 labels for 6 channels"),
    ("file", lambda s: replaced(s, 10, "a.wav"), "the file is not bytes"),
    ("files", lambda s: replaced(s, 14, -2), "the file count is negative"),
    ("state", lambda s: replaced(s, 15, s[15][:-1] + b"\x00"), "measurement state: checksum mismatch"),
    ("reader", lambda s: replaced(s, 18, "ffmpeg"), "the reader 'ffmpeg' is neither libsndfile nor gstreamer"),
    ("tracks", lambda s: replaced(s, 19, [0]), "track 0 is not a track number (1 to 4096)"),
    ("track type", lambda s: replaced(s, 19, [True]), "a track is not an int"),
    ("tracks type", lambda s: replaced(s, 19, (1,)), "the tracks are not a list"),
    ("unmeasured", lambda s: replaced(s, 17, [7]), "unmeasured channel 7 is not one of the 6 channels"),
    ("unmeasured type", lambda s: replaced(s, 17, [4.0]), "an unmeasured channel is not an int"),
    ("label type", lambda s: replaced(s, 9, [b"L"] * 6), "a label is not a str"),
    ("container", lambda s: replaced(s, 11, None), "the container is not a str"),
    ("normalization", lambda s: replaced(s, 20, (1.0, 2.0)), "the normalization is not a tuple of 7"),
    ("not a tuple", lambda s: list(s), None),
]


def test_a_pickle_from_before_readers_and_tracks_still_loads(measurement):
    restore, (state,) = measurement.__reduce__()
    state = first_version(state)
    assert pickle.loads(pickle.dumps(_Reduced(restore, state))).as_dict() == measurement.as_dict()
    old = pickle.loads(pickle.dumps(_Reduced(restore, state[:18])))
    assert old.as_dict() == measurement.as_dict() and old.reader is None and old.tracks is None
    assert pickle.loads(pickle.dumps(_Reduced(restore, state[:20]))).as_dict() == measurement.as_dict()


@pytest.mark.parametrize(("make", "message"), [t[1:] for t in TAMPERED], ids=[t[0] for t in TAMPERED])
def test_a_tampered_pickle_is_refused(measurement, make, message):
    restore, (state,) = measurement.__reduce__()
    state = first_version(state)
    assert restore(state).as_dict().keys() == measurement.as_dict().keys()
    if message is None:
        with pytest.raises(TypeError):
            restore(make(state))
        return
    with pytest.raises(ValueError, match=re.escape(message)):
        pickle.loads(pickle.dumps(_Reduced(restore, make(state))))


class _Reduced:
    """Pickles as a call of `restore` with `state`, as a measurement does."""

    def __init__(self, restore, state):
        self.restore, self.state = restore, state

    def __reduce__(self):
        return self.restore, (self.state,)


def test_a_tampered_state_pickle_is_refused(measurement):
    restore, (data,) = measurement.state.__reduce__()
    assert restore(data) == measurement.state
    with pytest.raises(ValueError, match="^measurement state: "):
        pickle.loads(pickle.dumps(_Reduced(restore, data[:-5])))
    assert math.isfinite(restore(data).integrated())


def test_a_pickle_without_its_figures_is_refused(measurement):
    restore, (state,) = measurement.__reduce__()
    state = dict(state)
    del state["figures"]
    state["bogus"] = 1
    with pytest.raises(ValueError, match="the key 'figures' is missing"):
        pickle.loads(pickle.dumps(_Reduced(restore, state)))
