"""phonalis.Meter: streaming measurement equal to the C++ meter, for every
dtype, memory order, split and layout; its modes, errors and threads."""

import importlib.util
import math
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
import time
import tracemalloc
from pathlib import Path

import numpy as np
import pytest
from helpers import ROOT

import phonalis
from phonalis import Channel, Meter, Mode

RATE = 48000

# Every query of a meter in the default mode, with a window that it keeps.
QUERIES = {
    "momentary": lambda m: m.momentary(),
    "short_term": lambda m: m.short_term(),
    "window_1000": lambda m: m.window(1000),
    "integrated": lambda m: m.integrated(),
    "relative_threshold": lambda m: m.relative_threshold(),
    "integrated_ungated": lambda m: m.integrated_ungated(),
    "integrated_median": lambda m: m.integrated_median(),
    "integrated_median_after_gate": lambda m: m.integrated_median_after_gate(),
    "integrated_median_ungated": lambda m: m.integrated_median_ungated(),
    "loudness_range": lambda m: m.loudness_range(),
    "sample_peak": lambda m: m.sample_peak(linear=True),
    "true_peak": lambda m: m.true_peak(linear=True),
    "sample_peak_1": lambda m: m.sample_peak(1, linear=True),
    "true_peak_0": lambda m: m.true_peak(0, linear=True),
}


def programme(seconds: float, channels: int = 2, seed: int = 0) -> np.ndarray:
    """Noise whose level steps every 0.3 s, so that both gates and the range have work; float64 in [-1, 1)."""
    rng = np.random.default_rng(seed)
    frames = round(seconds * RATE)
    levels = np.repeat(10 ** (rng.uniform(-40, -8, size=frames // 14400 + 1) / 20), 14400)[:frames]
    return np.clip(rng.standard_normal((frames, channels)) * 0.3 * levels[:, None], -1.0, 1.0 - 2**-15)


def measured(meter: Meter, queries=QUERIES) -> dict[str, float]:
    return {name: query(meter) for name, query in queries.items()}


def fed(samples, chunks=None, prepare=lambda piece: piece, **options) -> Meter:
    """A meter fed `samples` in pieces of the given sizes (the rest in one call), each piece through `prepare`."""
    meter = Meter(RATE, samples.shape[1] if samples.ndim == 2 else 1, **options)
    start = 0
    for size in chunks or []:
        meter.add(prepare(samples[start : start + size]))
        start += size
    meter.add(prepare(samples[start:]))
    return meter


# --- Splits, dtypes and memory orders -------------------------------------------------------

SPLITS = {
    "one-call": [],
    "first-frame-alone": [1],
    "100-ms": [4800] * 40,
    "odd-sizes": [1, 2, 3, 4799, 4801, 19199, 1, 30000, 7],
    "frame-by-frame-start": [1] * 3000,
    "empty-calls": [0, 100, 0, 0, 50000],
}


@pytest.mark.parametrize("split", SPLITS, ids=list(SPLITS))
@pytest.mark.parametrize("histogram", [False, True], ids=["block-list", "histogram"])
def test_any_split_gives_the_values_of_one_call(split, histogram):
    samples = programme(4.5).astype(np.float32)
    whole = measured(fed(samples, histogram=histogram))
    assert measured(fed(samples, SPLITS[split], histogram=histogram)) == whole
    assert math.isfinite(whole["integrated"]) and whole["loudness_range"] > 0


def as_dtype(samples: np.ndarray, dtype) -> np.ndarray:
    kind = np.dtype(dtype)
    if kind.kind == "i":
        return np.round(samples * 2.0 ** (8 * kind.itemsize - 1)).astype(dtype)
    return samples.astype(dtype)


def full_scale_float64(samples: np.ndarray) -> np.ndarray:
    if samples.dtype.kind == "i":
        return samples / 2.0 ** (8 * samples.dtype.itemsize - 1)
    return samples.astype(np.float64)


LAYOUTS_IN_MEMORY = {
    "c-order": lambda x: np.ascontiguousarray(x),
    "fortran-order": lambda x: np.asfortranarray(x),
    "strided": lambda x: np.repeat(x, 2, axis=0)[::2],
    "reversed-columns": lambda x: np.ascontiguousarray(x[:, ::-1])[:, ::-1],
    "byte-swapped": lambda x: x.astype(x.dtype.newbyteorder()),
    "list": lambda x: x.tolist(),
}


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16, np.int32], ids=str)
@pytest.mark.parametrize("memory", LAYOUTS_IN_MEMORY, ids=list(LAYOUTS_IN_MEMORY))
def test_every_dtype_and_memory_order_measures_its_full_scale_values(dtype, memory):
    samples = as_dtype(programme(3.2), dtype)
    if memory == "list" and samples.dtype.kind == "i":
        with pytest.raises(TypeError, match="^samples of dtype int64 are not audio samples"):
            Meter(RATE, 2).add(samples.tolist())  # a list of ints becomes int64
        return
    reference = measured(fed(full_scale_float64(samples), [4800, 9600]))
    assert measured(fed(samples, [4800, 9600], prepare=LAYOUTS_IN_MEMORY[memory])) == reference


@pytest.mark.parametrize("dtype", [np.float16, np.longdouble, ">f4", ">i2"], ids=str)
def test_other_float_dtypes_are_converted(dtype):
    samples = programme(2.0).astype(dtype)
    assert measured(fed(samples)) == measured(fed(samples.astype(np.float64)))


def test_mono_takes_one_or_two_dimensions():
    samples = programme(2.0, channels=1)
    queries = {k: v for k, v in QUERIES.items() if not k.endswith("_1")}
    assert measured(fed(samples[:, 0]), queries) == measured(fed(samples), queries)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int16, np.int32], ids=str)
@pytest.mark.parametrize("order", ["C", "F"])
def test_native_dtypes_are_read_in_place(dtype, order):
    samples = np.asarray(as_dtype(programme(10.0), dtype), order=order)
    meter = Meter(RATE, 2)
    byte_swapped = full_scale_float64(samples).astype(">f8")
    meter.add(samples[:4800])  # the meter's own buffers exist before tracing
    tracemalloc.start()
    try:
        meter.add(samples)
        _, peak = tracemalloc.get_traced_memory()
        meter.add(byte_swapped)  # a converted call shows up
        _, converted_peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < samples.nbytes // 100
    assert converted_peak >= samples.size * 8


# --- The C++ meter on the same frames ----------------------------------------------------


@pytest.fixture(scope="module")
def native_meter(tmp_path_factory):
    """A small C++ program that feeds frames to phonalis::Meter, linked against the module's shared object."""
    compiler = shutil.which("g++")
    if compiler is None:
        pytest.skip("g++ is not installed")
    module = Path(importlib.util.find_spec("phonalis").origin)
    libdir = sysconfig.get_config_var("LIBDIR")
    program = tmp_path_factory.mktemp("native") / "native_meter"
    subprocess.run(
        [compiler, "-std=c++20", "-O1", f"-I{ROOT / 'include'}", str(Path(__file__).parent / "native" / "native_meter.cpp"),
         "-o", str(program), str(module), f"-L{libdir}", f"-lpython{sys.version_info.major}.{sys.version_info.minor}",
         f"-Wl,-rpath,{module.parent}", f"-Wl,-rpath,{libdir}"],
        check=True, capture_output=True, text=True,
    )

    def run(samples: np.ndarray, mode: int, chunk: int = 0, roles=None) -> dict[str, float]:
        dtype = {"float32": "f32", "float64": "f64", "int16": "i16", "int32": "i32"}[samples.dtype.name]
        done = subprocess.run(
            [str(program), str(RATE), str(samples.shape[1]), str(mode), dtype, str(chunk),
             ",".join(str(int(r)) for r in roles) if roles else "-"],
            input=np.ascontiguousarray(samples).tobytes(), capture_output=True, check=True,
        )
        return {name: float.fromhex(value) for name, value in (line.split() for line in done.stdout.decode().splitlines())}

    return run


def python_values(meter: Meter) -> dict[str, float]:
    values = {}
    mode = meter.mode
    if Mode.MOMENTARY in mode:
        values["momentary"] = meter.momentary()
    if Mode.SHORT_TERM in mode:
        values["short_term"] = meter.short_term()
    if Mode.GLOBAL in mode:
        for name in ("integrated", "relative_threshold", "integrated_ungated", "integrated_median",
                     "integrated_median_after_gate", "integrated_median_ungated"):
            values[name] = getattr(meter, name)()
    if Mode.RANGE in mode:
        values["loudness_range"] = meter.loudness_range()
    for kind, flag in (("sample_peak", Mode.SAMPLE_PEAK), ("true_peak", Mode.TRUE_PEAK)):
        if flag in mode:
            query = getattr(meter, kind)
            values[kind] = query(linear=True)
            values.update({f"{kind}_{c}": query(c, linear=True) for c in range(meter.channels)})
    return values


NATIVE_CASES = {
    "default-stereo-float32": (2, np.float32, {}),
    "histogram-float64": (2, np.float64, {"histogram": True}),
    "mono-int16": (1, np.int16, {}),
    "5.1-int32": (6, np.int32, {"layout": "5.1"}),
    "roles": (4, np.float32, {"layout": [Channel.LEFT, Channel.UNUSED, Channel.DOUBLE_WEIGHT, 9]}),
    "global-and-true-peak": (2, np.float32, {"mode": Mode.GLOBAL | Mode.TRUE_PEAK}),
}


@pytest.mark.parametrize("case", NATIVE_CASES, ids=list(NATIVE_CASES))
@pytest.mark.parametrize("order", ["C", "F"])
def test_equals_the_cpp_meter_fed_the_same_frames(native_meter, case, order):
    channels, dtype, options = NATIVE_CASES[case]
    samples = as_dtype(programme(5.3, channels, seed=channels), dtype)
    meter = fed(np.asarray(samples, order=order), [4800, 1, 7, 33333], **options)
    layout = options.get("layout")
    roles = None
    if isinstance(layout, list):
        roles = layout
    elif layout == "5.1":
        roles = [Channel.LEFT, Channel.RIGHT, Channel.CENTER, Channel.UNUSED, Channel.LEFT_SURROUND,
                 Channel.RIGHT_SURROUND]
    native = native_meter(samples, int(meter.mode), chunk=0, roles=roles)
    assert python_values(meter) == native


# --- Layouts --------------------------------------------------------------------------------


def test_layout_names_labels_and_roles_agree():
    samples = programme(3.0, 8, seed=8)
    seven_one = ["M+030", "M-030", "M+000", "LFE1", "M+135", "M-135", "M+090", "M-090"]
    by_name = fed(samples, layout="7.1").integrated()
    assert fed(samples, layout=seven_one).integrated() == by_name
    assert fed(samples, layout=",".join(seven_one)).integrated() == by_name
    # BS.2051's system I (0+7+0) lists its sides before its backs (Table 11).
    sides_first = [seven_one[i] for i in (0, 1, 2, 3, 6, 7, 4, 5)]
    assert fed(samples[:, [0, 1, 2, 3, 6, 7, 4, 5]], layout="0+7+0").integrated() == pytest.approx(by_name, abs=1e-9)
    assert fed(samples, layout=sides_first).integrated() == fed(samples, layout="0+7+0").integrated()
    # 7.1 by the BS.1770 weights: backs at 135 degrees weigh 1.0, sides at 90 degrees 1.41.
    roles = [Channel.LEFT, Channel.RIGHT, Channel.CENTER, Channel.UNUSED, Channel.LEFT, Channel.RIGHT,
             Channel.LEFT_SURROUND, Channel.RIGHT_SURROUND]
    assert fed(samples, layout=roles).integrated() == by_name
    # The default roles leave the seventh and eighth channels out, and say so.
    with pytest.warns(UserWarning, match=r"^channels 7 and 8 of 8 are not measured: without layout="):
        defaults = fed(samples).integrated()
    assert defaults != by_name
    silenced = samples.copy()
    silenced[:, 6:] = 0
    with pytest.warns(UserWarning):
        assert fed(silenced).integrated() == defaults


def test_default_layout_is_the_library_default():
    samples = programme(3.0, 6, seed=6)
    assert fed(samples).integrated() == fed(samples, layout="5.1").integrated()


def test_set_channel_changes_one_weight():
    samples = programme(3.0, seed=2)
    meter = Meter(RATE, 2)
    meter.set_channel(1, Channel.UNUSED)
    meter.add(samples)
    assert meter.integrated() == fed(samples[:, :1]).integrated()


# --- Modes and the queries they allow -------------------------------------------------------


@pytest.mark.parametrize(
    ("options", "mode"),
    [
        ({}, 0x3F),
        ({"histogram": True}, 0x7F),
        ({"true_peak": False}, 0x1F),
        ({"true_peak": False, "sample_peak": False}, 0x0F),
        ({"loudness_range": False, "short_term": False}, 0x35),
        ({"momentary": False, "short_term": False, "integrated": False, "loudness_range": False}, 0x30),
        ({"mode": Mode.GLOBAL | Mode.HISTOGRAM}, 0x45),
        ({"mode": 0x10}, 0x10),
        ({"mode": 0}, 0),
    ],
)
def test_mode_from_flags_or_mode(options, mode):
    meter = Meter(RATE, 2, **options)
    assert meter.mode == mode
    assert isinstance(meter.mode, Mode)


def test_mode_flags_mirror_the_cpp_values():
    assert {m.name: int(m) for m in Mode.__members__.values()} == {
        "MOMENTARY": 0x01, "SHORT_TERM": 0x03, "GLOBAL": 0x05, "RANGE": 0x09, "SAMPLE_PEAK": 0x10,
        "TRUE_PEAK": 0x30, "HISTOGRAM": 0x40,
    }
    assert int(Channel.LEFT_SURROUND) == 4 and int(Channel.SURROUND_WEIGHT_D) == 12


@pytest.mark.parametrize(
    ("mode", "query", "needs"),
    [
        (Mode.SAMPLE_PEAK, "momentary", "momentary=True (phonalis.Mode.MOMENTARY)"),
        (Mode.SAMPLE_PEAK, "window", "momentary=True (phonalis.Mode.MOMENTARY)"),
        (Mode.MOMENTARY, "short_term", "short_term=True (phonalis.Mode.SHORT_TERM)"),
        (Mode.RANGE, "integrated", "integrated=True (phonalis.Mode.GLOBAL)"),
        (Mode.RANGE, "relative_threshold", "integrated=True (phonalis.Mode.GLOBAL)"),
        (Mode.RANGE, "integrated_median", "integrated=True (phonalis.Mode.GLOBAL)"),
        (Mode.GLOBAL, "loudness_range", "loudness_range=True (phonalis.Mode.RANGE)"),
        (Mode.GLOBAL, "sample_peak", "sample_peak=True (phonalis.Mode.SAMPLE_PEAK)"),
        (Mode.SAMPLE_PEAK, "true_peak", "true_peak=True (phonalis.Mode.TRUE_PEAK)"),
        (Mode.SAMPLE_PEAK, "last_true_peak", "true_peak=True (phonalis.Mode.TRUE_PEAK)"),
    ],
)
def test_queries_without_their_mode_raise(mode, query, needs):
    meter = Meter(RATE, 2, mode=mode)
    meter.add(np.zeros((RATE, 2), np.float32))
    args = (400,) if query == "window" else ()
    with pytest.raises(ValueError, match=f"^{re.escape(f'{query}() needs a meter built with {needs}')}$"):
        getattr(meter, query)(*args)


def test_fresh_meter_reports_empty_values():
    meter = Meter(RATE, 2)
    assert measured(meter) | {"last": meter.last_true_peak()} == {
        "momentary": -math.inf, "short_term": -math.inf, "window_1000": -math.inf, "integrated": -math.inf,
        "relative_threshold": -70.0, "integrated_ungated": -math.inf, "integrated_median": -math.inf,
        "integrated_median_after_gate": -math.inf, "integrated_median_ungated": -math.inf, "loudness_range": 0.0,
        "sample_peak": 0.0, "true_peak": 0.0, "sample_peak_1": 0.0, "true_peak_0": 0.0, "last": -math.inf,
    }
    assert meter.window(0) == -math.inf


# --- Peaks ----------------------------------------------------------------------------------


def test_peaks_in_decibels_per_channel_and_overall():
    samples = np.zeros((RATE, 3), np.float32)
    samples[100, 0] = 0.5
    samples[200, 1] = -0.25
    samples[300:, 2] = 0.125 * np.sin(np.arange(RATE - 300) * 2 * np.pi * 11000 / RATE)
    meter = Meter(RATE, 3)
    meter.add(samples[:150])
    meter.add(samples[150:])
    for query in ("sample_peak", "true_peak"):
        peak = getattr(meter, query)
        linear = [peak(c, linear=True) for c in range(3)]
        assert peak() == 20 * math.log10(max(linear)) == peak(0)
        assert [peak(c) for c in range(3)] == [20 * math.log10(v) for v in linear]
    assert [meter.sample_peak(c, linear=True) for c in range(2)] == [0.5, 0.25]
    assert meter.true_peak(2, linear=True) >= meter.sample_peak(2, linear=True)
    assert meter.last_sample_peak(0, linear=True) == 0.0  # the latest call had no peak in channel 0
    assert meter.last_sample_peak(1, linear=True) == 0.25


# --- Reconfiguration -----------------------------------------------------------------------


def test_reset_gives_a_fresh_meter():
    samples = programme(3.0, seed=4)
    meter = fed(programme(2.0, seed=5), layout=[Channel.LEFT, Channel.UNUSED])
    meter.set_max_window(10000)
    meter.reset()
    meter.add(samples)
    assert measured(meter) == measured(fed(samples))
    with pytest.raises(ValueError, match="set_max_window"):
        meter.window(10000)


def test_change_parameters_keeps_the_integration():
    first, second = programme(3.0, seed=6), programme(3.0, 1, seed=7)
    meter = fed(first)
    assert meter.change_parameters(RATE, 2) is False
    assert meter.change_parameters(RATE, 1) is True
    assert (meter.sample_rate, meter.channels) == (RATE, 1)
    meter.add(second[:, 0])
    alone = fed(first).integrated(), fed(second).integrated()
    assert min(alone) < meter.integrated() < max(alone)


def test_max_window_and_history():
    samples = programme(6.0, seed=8)
    meter = Meter(RATE, 2)
    assert meter.set_max_window(5000) is True
    assert meter.set_max_window(5000) is False
    meter.add(samples)
    assert math.isfinite(meter.window(5000))
    assert meter.set_max_history(2000) is True  # raised to 3000 ms by the loudness range
    assert Meter(RATE, 2, histogram=True).set_max_history(2000) is False


# --- Non-finite samples -------------------------------------------------------------------


@pytest.mark.parametrize(("frame", "value"), [(0, np.nan), (2500, np.inf), (RATE - 1, -np.inf)])
def test_non_finite_samples_name_their_frame(frame, value):
    samples = programme(1.0).astype(np.float32)
    samples[frame, 1] = value
    meter = Meter(RATE, 2)
    with pytest.raises(ValueError, match=rf"^samples contain NaN or infinity at frame {frame}; "):
        meter.add(samples)
    with pytest.raises(ValueError, match="from earlier samples"):
        meter.add(np.zeros((10, 2)))
    meter.reset()
    meter.add(programme(1.0))
    assert math.isfinite(meter.integrated())


# --- Argument errors --------------------------------------------------------------------------

CONSTRUCTION_ERRORS = [
    ((15, 2), {}, ValueError, "sample_rate must be 16 to 2822400 Hz, got 15"),
    ((2822401, 2), {}, ValueError, "sample_rate must be 16 to 2822400 Hz, got 2822401"),
    ((RATE, 0), {}, ValueError, "channels must be 1 to 64, got 0"),
    ((RATE, 65), {}, ValueError, "channels must be 1 to 64, got 65"),
    ((RATE, 2), {"mode": 256}, ValueError, "mode must be a combination of phonalis.Mode flags, 0 to 255, got 256"),
    ((RATE, 2), {"mode": "global"}, TypeError, "mode must be a phonalis.Mode (flags combined with |) or an int, got str"),
    ((RATE, 2), {"mode": Mode.GLOBAL, "true_peak": False}, TypeError,
     "pass either mode or the measurement flags, not both (got mode and true_peak)"),
    ((RATE, 2), {"momentary": False}, ValueError,
     "momentary=False, but short_term, integrated, loudness_range need it: pass short_term, integrated, "
     "loudness_range as False too, or leave momentary on"),
    ((RATE, 2), {"sample_peak": False}, ValueError,
     "sample_peak=False, but true_peak need it: pass true_peak as False too, or leave sample_peak on"),
    ((3000, 2), {}, ValueError, "the K-weighting filter is unstable at 3000 Hz; resample to at least 3364 Hz"),
    ((RATE, 2), {"layout": "5.1"}, ValueError, "layout 5.1 has 6 channels, not 2"),
    ((RATE, 2), {"layout": [1]}, ValueError, "layout must give one role per channel (2), got 1"),
    ((RATE, 2), {"layout": [1, 256]}, ValueError, "layout[1] must be a phonalis.Channel role, 0 to 255, got 256"),
    ((RATE, 2), {"layout": 2}, TypeError,
     "layout must be a layout name, a sequence of BS.2051 labels or of phonalis.Channel roles, got int"),
]


@pytest.mark.parametrize(("args", "options", "error", "message"), CONSTRUCTION_ERRORS)
def test_construction_errors(args, options, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        Meter(*args, **options)


def test_unstable_rates_are_fine_for_peaks_alone():
    meter = Meter(3000, 1, mode=Mode.TRUE_PEAK)
    meter.add(np.full(3000, 0.5))
    assert meter.sample_peak(linear=True) == 0.5


CALL_ERRORS = [
    (lambda m: m.add(np.zeros((100, 3))), ValueError, "samples must have 2 channels (columns) for this meter, got 3"),
    (lambda m: m.add(np.zeros(100)), ValueError, "samples must have 2 channels (columns) for this meter, got 1"),
    (lambda m: m.add(np.zeros((4, 2, 2))), ValueError,
     "samples must be a (frames,) or (frames, channels) array, got shape (4, 2, 2)"),
    (lambda m: m.add(np.zeros((4, 65))), ValueError, "samples must have 1 to 64 channels (columns), got 65"),
    (lambda m: m.add(np.zeros((4, 2), np.uint8)), TypeError,
     "samples of dtype uint8 are not audio samples as they stand: pass float or int16/int32 samples"),
    (lambda m: m.add(np.zeros((4, 2), bool)), TypeError,
     "samples of dtype bool are not audio samples as they stand: pass float or int16/int32 samples"),
    (lambda m: m.add(np.zeros((4, 2), complex)), TypeError,
     "samples must hold float or int16/int32 samples, got dtype complex128"),
    (lambda m: m.window(-1), ValueError, "ms must be 0 ms or more, got -1"),
    (lambda m: m.window(3001), ValueError,
     "ms=3001 is longer than the window this meter keeps: call set_max_window(3001) first"),
    (lambda m: m.set_max_window(2**62), ValueError,
     f"ms={2**62} is longer than the longest window a meter can keep"),
    (lambda m: m.sample_peak(2), ValueError, "channel must be 0 to 1 for a 2-channel meter, got 2"),
    (lambda m: m.true_peak(-1), ValueError, "channel must be 0 to 1 for a 2-channel meter, got -1"),
    (lambda m: m.set_channel(2, Channel.LEFT), ValueError, "channel must be 0 to 1 for a 2-channel meter, got 2"),
    (lambda m: m.set_channel(0, 300), ValueError, "role must be a phonalis.Channel role, 0 to 255, got 300"),
    (lambda m: m.change_parameters(8, 2), ValueError, "sample_rate must be 16 to 2822400 Hz, got 8"),
    (lambda m: m.change_parameters(1000, 2), ValueError,
     "the K-weighting filter is unstable at 1000 Hz; resample to at least 3364 Hz"),
    (lambda m: m.change_parameters(RATE, 70), ValueError, "channels must be 1 to 64, got 70"),
]


@pytest.mark.parametrize(("call", "error", "message"), CALL_ERRORS, ids=[f"{n}-{e[2]}" for n, e in enumerate(CALL_ERRORS)])
def test_call_errors_leave_the_meter_usable(call, error, message):
    samples = programme(2.0, seed=9)
    meter = fed(samples[:RATE])
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call(meter)
    meter.add(samples[RATE:])
    assert measured(meter) == measured(fed(samples, [RATE]))


def test_repr_names_rate_channels_and_mode():
    assert repr(Meter(44100, 6, mode=Mode.GLOBAL)) == "phonalis.Meter(44100, 6, mode=<Mode.GLOBAL: 5>)"


# --- Threads ----------------------------------------------------------------------------------


def test_threads_sharing_one_meter_are_serialised():
    # Every call adds the same chunk, so any order of whole calls makes the same
    # stream; interleaved calls would not.
    chunk = programme(0.5, seed=10).astype(np.float32)
    threads, calls = 4, 25
    shared = Meter(RATE, 2)
    readings = []
    errors = []

    def feed():
        try:
            for _ in range(calls):
                shared.add(chunk)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    def read():
        for _ in range(200):
            readings.append((shared.momentary(), shared.integrated(), shared.true_peak()))

    workers = [threading.Thread(target=feed) for _ in range(threads)] + [threading.Thread(target=read)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert errors == []
    sequential = fed(np.concatenate([chunk] * threads * calls), [len(chunk)] * (threads * calls - 1))
    assert measured(shared) == measured(sequential)
    assert all(not math.isnan(value) for reading in readings for value in reading)


def test_module_exposes_the_new_names():
    assert phonalis.Meter is Meter and phonalis.Mode is Mode and phonalis.Channel is Channel


LONG_CALLS = {
    "Meter.add": lambda x: Meter(RATE, 2).add(x),
    "measure": lambda x: phonalis.measure(x, RATE),
    "measure_many": lambda x: phonalis.measure_many([x, x], RATE, workers=1),
    "normalize": lambda x: phonalis.normalize(x, RATE, -23.0),
}


@pytest.mark.parametrize("call", LONG_CALLS, ids=list(LONG_CALLS))
def test_long_calls_let_other_threads_run(call):
    samples = np.tile(programme(5.0, seed=11).astype(np.float32), (36, 1))  # three minutes
    seen = []  # when the other thread ran, at most once a millisecond
    running = threading.Event()
    done = threading.Event()

    def watch():
        running.set()
        while not done.is_set():
            now = time.perf_counter()
            if not seen or now > seen[-1] + 1e-3:
                seen.append(now)

    thread = threading.Thread(target=watch)
    thread.start()
    running.wait()
    start = time.perf_counter()
    LONG_CALLS[call](samples)
    end = time.perf_counter()
    done.set()
    thread.join()
    # Holding the interpreter lock, the call would let the other thread run only
    # at its very start or end (one switch interval each); released, it runs in
    # the middle of the call too.
    margin = 3 * sys.getswitchinterval()
    middle = [t for t in seen if start + margin < t < end - margin]
    assert middle, f"the other thread did not run during the {1e3 * (end - start):.0f} ms call"
