import json

import numpy as np
import pytest
from helpers import programme, run, write
from tones import RATE


@pytest.fixture
def rng():
    return np.random.default_rng(1770)


@pytest.fixture
def noise(rng):
    """Two seconds of eight channels of noise at a moderate level, float32."""
    return (0.1 * rng.standard_normal((2 * RATE, 8))).astype(np.float32)


@pytest.fixture(scope="module")
def preset_base(tmp_path_factory):
    """A level-stepped noise programme in float64, so that a gain moves every figure by exactly that many dB:
    its folder, its samples and the scanner's entry for it (base.wav in the folder)."""
    folder = tmp_path_factory.mktemp("presets")
    samples = 0.2 * programme(50, 6.0, RATE, 2)
    path = write(folder / "base.wav", samples, RATE, "DOUBLE")
    return folder, samples, json.loads(run("--json", path).stdout)["files"][0]
