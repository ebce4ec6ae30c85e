"""Python bindings for libphonalis, for calculating integrated loudness in LUFS (ITU BS.1770 / EBU R 128)."""

import numpy.typing as npt

def integrated_loudness(samples: npt.ArrayLike, sample_rate: int) -> float:
    """Compute EBU-R128 integrated loudness (LUFS) of mono (n,) or interleaved (n, channels) samples."""
