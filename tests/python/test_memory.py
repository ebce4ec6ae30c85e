"""Repeated calls leak nothing: neither Python objects
(tracemalloc) nor native memory (the process's resident set size)."""

import gc
import os
import tracemalloc

import numpy as np
import pytest

import phonalis
from phonalis import integrated_loudness

RATE = 48000
CALLS = 3000
WARM_UP = 200
PAGE = os.sysconf("SC_PAGE_SIZE")
# A leak of one converted array (19200 x 2 float32, 150 kB) or one meter per
# call would grow by hundreds of megabytes over CALLS; the tolerances only
# absorb allocator noise.
TRACED_TOLERANCE = 64 * 1024
RESIDENT_TOLERANCE = 4 * 1024 * 1024


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def signal(dtype=np.float32, frames=19200, channels=2):
    t = np.arange(frames * channels, dtype=np.float64).reshape(frames, channels)
    return (0.25 * np.sin(t / 7.0)).astype(dtype)


CASES = {
    "float32": (signal(), RATE, None),
    "float64-converted": (signal(np.float64), RATE, None),
    "strided-copied": (signal(frames=38400)[::2], RATE, None),
    "mono-list": (signal(channels=1)[:, 0].tolist(), RATE, None),
    "too-short": (signal(frames=100), RATE, ValueError),
    "bad-rate": (signal(), 15, ValueError),
    "bad-channels": (np.zeros((19200, 65), np.float32), RATE, ValueError),
    "bad-dimensions": (np.zeros((10, 2, 2), np.float32), RATE, RuntimeError),
    "unconvertible": (np.zeros(19200, dtype=[("a", "f4"), ("b", "f4")]), RATE, TypeError),
    "bad-rate-type": (signal(), 48000.5, TypeError),
}


def call(samples, rate, error):
    if error is None:
        integrated_loudness(samples, rate)
        return
    try:
        integrated_loudness(samples, rate)
    except error:
        pass
    else:
        raise AssertionError("expected an exception")


@pytest.mark.parametrize("case", list(CASES))
def test_repeated_calls_leak_nothing(case):
    samples, rate, error = CASES[case]
    for _ in range(WARM_UP):
        call(samples, rate, error)
    gc.collect()
    tracemalloc.start()
    try:
        traced_before = tracemalloc.get_traced_memory()[0]
        resident_before = resident_bytes()
        for _ in range(CALLS):
            call(samples, rate, error)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
        resident_growth = resident_bytes() - resident_before
    finally:
        tracemalloc.stop()
    assert traced_growth < TRACED_TOLERANCE, f"{traced_growth} bytes still traced after {CALLS} calls"
    assert resident_growth < RESIDENT_TOLERANCE, f"resident set grew by {resident_growth} bytes"


# The streaming and programme calls: each builds and frees meters, arrays and results.
_CLIP = signal()
_METER = phonalis.Meter(RATE, 2)
NEW_API_CASES = {
    "meter-add": lambda: _METER.add(_CLIP),
    "meter-add-converted": lambda: _METER.add(_CLIP[::2].astype(np.float16)),
    "meter-error": lambda: _expect(ValueError, _METER.add, np.zeros((10, 3))),
    "meter-build": lambda: phonalis.Meter(RATE, 6, layout="5.1").integrated(),
    "measure": lambda: phonalis.measure(_CLIP, RATE, curves=True).as_dict(),
    "measure-error": lambda: _expect(TypeError, phonalis.measure, _CLIP.astype(np.uint8), RATE),
    "measure-many": lambda: phonalis.measure_many([_CLIP, _CLIP.astype(np.uint8)], RATE, workers=2),
    "normalize": lambda: phonalis.normalize(_CLIP, RATE, -23.0),
}


def _expect(error, call, *args):
    try:
        call(*args)
    except error:
        return
    raise AssertionError("expected an exception")


@pytest.mark.parametrize("case", list(NEW_API_CASES))
def test_streaming_and_programme_calls_leak_nothing(case):
    call = NEW_API_CASES[case]
    for _ in range(WARM_UP):
        call()
    gc.collect()
    resident_before = resident_bytes()
    for _ in range(CALLS // 3):
        call()
    gc.collect()
    growth = resident_bytes() - resident_before
    assert growth < RESIDENT_TOLERANCE, f"resident set grew by {growth} bytes"
