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


def _scaled_to(samples: np.ndarray, rate: int, lufs: float) -> np.ndarray:
    import phonalis

    return samples * 10 ** ((lufs - phonalis.measure(samples, rate).integrated_lufs) / 20)


def podcast(seconds: float, channels: int = 2, rate: int = RATE, seed: int = 0,
            lufs: float = -22.0, peak_dbtp: float = -3.0) -> np.ndarray:
    """Speech-like programme, float64: syllables of voiced, filtered noise with
    pauses at `lufs`, and plosives (short bursts with a sharp attack) that put
    its true peak at `peak_dbtp`."""
    import phonalis

    rng = np.random.default_rng(seed)
    frames = round(seconds * rate)
    speech = np.zeros(frames)
    plosives = np.zeros(frames)
    j = 0
    while j < frames:
        length = int((0.08 + 0.22 * rng.uniform()) * rate)
        end = min(j + length, frames)
        k = np.arange(end - j)
        shape = np.sin(np.pi * k / length) ** 2
        low = np.convolve(rng.standard_normal(end - j), np.full(8, 0.125), mode="same")
        voice = np.sin(2 * np.pi * rng.uniform(100, 200) * (j + k) / rate)
        speech[j:end] = 10 ** (-rng.uniform(0, 6) / 20) * shape * (0.6 * voice + 1.5 * low)
        if rng.uniform() < 0.2:
            n = min(rate // 200, frames - j)
            plosives[j:j + n] = rng.choice([-1, 1]) * np.exp(-np.arange(n) / (0.0008 * rate)) * (
                0.6 + 0.4 * rng.standard_normal(n))
        j = end + int((0.8 + rng.uniform() if rng.uniform() < 0.1 else 0.03 + 0.2 * rng.uniform()) * rate)
    spread = 1.0 - 0.1 * np.arange(channels) / max(channels, 1)
    speech = _scaled_to(speech[:, None] * spread, rate, lufs)
    scale = 0.3
    for _ in range(6):
        samples = speech + scale * plosives[:, None]
        scale *= 10 ** ((peak_dbtp - phonalis.measure(samples, rate).true_peak_dbtp) / 20)
    return speech + scale * plosives[:, None]


def music_like(seconds: float, channels: int = 2, rate: int = RATE, seed: int = 0) -> np.ndarray:
    """Compressed music-like programme, float64: bass, chords, a beat and noise
    through a soft clipper, so that the waveform sits near its peak."""
    rng = np.random.default_rng(seed)
    t = np.arange(round(seconds * rate)) / rate
    beat = (np.fmod(t, 0.5) < 0.05)[:, None] * rng.uniform(-1, 1, (t.size, channels))
    v = (0.5 * np.sin(2 * np.pi * 55 * t)[:, None] + 0.25 * np.sin(2 * np.pi * 220 * t[:, None] + np.arange(channels))
         + 0.2 * np.sin(2 * np.pi * 3310 * t)[:, None] + 0.15 * rng.uniform(-1, 1, (t.size, channels)) + 0.6 * beat)
    return 0.8 * np.tanh(2 * v)
