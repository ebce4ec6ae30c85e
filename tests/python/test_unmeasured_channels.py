"""No channel left out without a word: the layout a result was measured with, the channels it left
out other than LFE channels, and the warning for arrays without a layout that have more channels
than the default roles measure."""

import pickle
import warnings

import numpy as np
import pytest

import phonalis
from phonalis import Channel

sf = pytest.importorskip("soundfile")

RATE = 48000
LEFT_OUT = r"^channels 7 and 8 of 8 are not measured: without layout= the default roles measure six channels at most"
SEVEN_ONE = "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090"


def noise(channels, playing=None, seconds=3.0, seed=3):
    """Noise in the channels `playing` (from 0; all by default), silence in the others."""
    rng = np.random.default_rng(seed)
    samples = (0.1 * rng.standard_normal((int(seconds * RATE), channels))).astype(np.float32)
    if playing is not None:
        samples[:, [c for c in range(channels) if c not in playing]] = 0.0
    return samples


def integrated_of(call):
    """The integrated loudness, whatever the entry point returns."""
    result = call()
    if isinstance(result, list):
        result = result[0]
    if isinstance(result, phonalis.Meter):
        return result.integrated()
    if isinstance(result, float):
        return result
    return result.integrated_lufs


def fed(samples, **options):
    meter = phonalis.Meter(RATE, samples.shape[1], **options)
    meter.add(samples)
    return meter


ENTRY_POINTS = {
    "measure": lambda s, **o: phonalis.measure(s, RATE, **o),
    "measure_many": lambda s, **o: phonalis.measure_many([s, s], RATE, **o),
    "Meter": lambda s, **o: fed(s, **o),
    "integrated_loudness": lambda s, **o: phonalis.integrated_loudness(s, RATE),
    "normalize": lambda s, **o: phonalis.normalize(s, RATE, -23.0, **o).gain_db,
}


@pytest.mark.parametrize("entry", ENTRY_POINTS, ids=list(ENTRY_POINTS))
def test_an_array_without_a_layout_warns_once_per_call(entry):
    call = ENTRY_POINTS[entry]
    samples = noise(8, playing=[6, 7])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = integrated_of(lambda: call(samples))
    assert [w.category for w in caught] == [UserWarning]
    assert "channels 7 and 8 of 8 are not measured" in str(caught[0].message)
    if entry != "normalize":
        assert result == -np.inf  # the default roles hear nothing of channels 7 and 8
    if entry == "integrated_loudness":
        return
    # Named, they are measured, without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isfinite(integrated_of(lambda: call(samples, layout="7.1")))
        six = noise(6)
        integrated_of(lambda: call(six))  # six channels: the defaults' LFE is the fourth, nothing else left out


@pytest.mark.parametrize(
    ("layout", "name", "unmeasured"),
    [(None, None, [7, 8]),
     ("7.1", "7.1", []),
     (SEVEN_ONE, SEVEN_ONE, []),
     ("3+7+0", "3+7+0", None),  # twelve channels, two of them LFE: nothing else left out
     ([Channel.LEFT, Channel.RIGHT, Channel.UNUSED, Channel.UNUSED, 4, 5, 1, 2], None, [3, 4])],
    ids=["defaults", "name", "labels", "two-lfe", "roles"],
)
def test_results_carry_the_layout_and_what_it_left_out(layout, name, unmeasured):
    channels = 12 if layout == "3+7+0" else 8
    samples = noise(channels)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore" if layout is None else "error", UserWarning)
        result = phonalis.measure(samples, RATE, layout=layout)
        [many] = phonalis.measure_many([samples], RATE, layout=layout)
    expected = [] if unmeasured is None else unmeasured
    for r in (result, many):
        assert (r.layout, r.unmeasured_channels) == (name, expected)
        assert (r.as_dict()["layout"], r.as_dict()["unmeasured_channels"]) == (name, expected)
    copy = pickle.loads(pickle.dumps(result))
    assert (copy.layout, copy.unmeasured_channels) == (name, expected)


def test_a_meter_whose_channel_count_grows_past_six_warns():
    meter = phonalis.Meter(RATE, 2)
    with pytest.warns(UserWarning, match=LEFT_OUT):
        assert meter.change_parameters(RATE, 8)  # the roles start afresh, from the defaults
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        meter.change_parameters(44100, 8)  # the count stays: so do the roles


def test_a_batch_warns_once_naming_how_many_arrays():
    with pytest.warns(UserWarning, match=r"^2 of 3 arrays: channels 7 and 8 of 8 are not measured") as caught:
        results = phonalis.measure_many([noise(8), noise(2), noise(8, seed=4)], RATE)
    assert len(caught) == 1
    assert [r.unmeasured_channels for r in results] == [[7, 8], [], [7, 8]]


@pytest.mark.parametrize(
    ("name", "subtype", "channels", "layout"),
    [("mix71.flac", "PCM_16", 8, SEVEN_ONE),  # RFC 9639's order for eight channels
     ("mix71.wav", "PCM_16", 8, SEVEN_ONE),  # the WAVE default for eight channels
     ("mix51.ogg", "VORBIS", 6, "M+030,M+000,M-030,M+110,M-110,LFE1"),
     ("stems.wav", "FLOAT", 10, ",".join(["-"] * 10))],
    ids=["flac", "wav", "vorbis", "ten-channels"],
)
def test_files_measure_channels_7_and_8_with_their_own_layout(tmp_path, name, subtype, channels, layout):
    # Channels 7 and 8 only (of a 6-channel file: 5 and 6, the rear right and the LFE in Vorbis order).
    playing = [6, 7] if channels >= 8 else [4, 5]
    samples = noise(channels, playing=playing)
    path = tmp_path / name
    sf.write(path, samples, RATE, subtype=subtype)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = phonalis.measure_file(path)
        [batch], album = phonalis.measure_files([path])
    assert (result.layout, result.unmeasured_channels) == (layout, [])
    assert (batch.layout, batch.unmeasured_channels) == (layout, [])
    assert (album.layout, album.unmeasured_channels) == (None, [])
    assert np.isfinite(result.integrated_lufs)
    # The file's layout, given back by its name, measures the file's samples alike (Vorbis decodes
    # a little differently read whole).
    decoded, _ = sf.read(path, dtype="float32", always_2d=True)
    assert phonalis.measure(decoded, RATE, layout=layout).integrated_lufs == pytest.approx(result.integrated_lufs,
                                                                                         abs=1e-6)
