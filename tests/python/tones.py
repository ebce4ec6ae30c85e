"""Test signals and the closed-form loudness of a steady sine."""

import numpy as np

RATE = 48000

# The K-weighting filter of ITU-R BS.1770 at 48 kHz as the standard tabulates
# it: a high-frequency shelf followed by a high-pass.
SHELF_B = (1.53512485958697, -2.69169618940638, 1.19839281085285)
SHELF_A = (1.0, -1.69065929318241, 0.73248077421585)
HIGHPASS_B = (1.0, -2.0, 1.0)
HIGHPASS_A = (1.0, -1.99004745483398, 0.99007225036621)


def k_weighting_power_gain(frequency: float) -> float:
    """|H(f)|^2 of the K-weighting filter at 48 kHz."""
    z = np.exp(-1j * 2 * np.pi * frequency / RATE * np.arange(3))
    response = (np.dot(SHELF_B, z) / np.dot(SHELF_A, z)) * (np.dot(HIGHPASS_B, z) / np.dot(HIGHPASS_A, z))
    return float(abs(response) ** 2)


def expected_sine_loudness(frequency: float, amplitude: float, weights) -> float:
    """Loudness in LUFS of a steady sine of `amplitude` on channels of the given weights."""
    mean_square = amplitude**2 / 2 * k_weighting_power_gain(frequency)
    return 10 * np.log10(mean_square * sum(weights)) - 0.691


def sine(frequency: float, amplitude: float, seconds: float, rate: int = RATE) -> np.ndarray:
    t = np.arange(round(seconds * rate)) / rate
    return (amplitude * np.sin(2 * np.pi * frequency * t)).astype(np.float32)


def default_weights(channels: int) -> tuple[float, ...]:
    """Weights of the default channel roles: L R C (unused) Ls Rs, then unused;
    four channels are L R Ls Rs and five L R C Ls Rs."""
    if channels == 4:
        return (1.0, 1.0, 1.41, 1.41)
    if channels == 5:
        return (1.0, 1.0, 1.0, 1.41, 1.41)
    return ((1.0, 1.0, 1.0, 0.0, 1.41, 1.41) + (0.0,) * 58)[:channels]
