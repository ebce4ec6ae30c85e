import numpy as np
import pytest
from tones import RATE


@pytest.fixture
def rng():
    return np.random.default_rng(1770)


@pytest.fixture
def noise(rng):
    """Two seconds of eight channels of noise at a moderate level, float32."""
    return (0.1 * rng.standard_normal((2 * RATE, 8))).astype(np.float32)
