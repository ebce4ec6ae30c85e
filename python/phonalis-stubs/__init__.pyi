"""Python bindings for libphonalis, for calculating integrated loudness in LUFS (ITU BS.1770 / EBU R 128)."""

import enum
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Final, Literal, NamedTuple, TypeAlias, TypedDict, overload

import numpy as np
import numpy.typing as npt

__version__: Final[str]

class Mode(enum.IntFlag):
    """What a Meter measures, as flags combined with |."""

    MOMENTARY = 0x01
    SHORT_TERM = 0x03
    GLOBAL = 0x05
    RANGE = 0x09
    SAMPLE_PEAK = 0x10
    TRUE_PEAK = 0x30
    HISTOGRAM = 0x40

class Channel(enum.IntEnum):
    """The role of one input channel, which sets its weight in the loudness."""

    UNUSED = 0
    LEFT = 1
    RIGHT = 2
    CENTER = 3
    LEFT_SURROUND = 4
    RIGHT_SURROUND = 5
    DOUBLE_WEIGHT = 6
    UNIT_WEIGHT_A = 7
    UNIT_WEIGHT_B = 8
    SURROUND_WEIGHT_A = 9
    SURROUND_WEIGHT_B = 10
    SURROUND_WEIGHT_C = 11
    SURROUND_WEIGHT_D = 12

_Layout: TypeAlias = str | Sequence[str] | Sequence[Channel | int]

def integrated_loudness(samples: npt.ArrayLike, sample_rate: int) -> float:
    """Compute EBU-R128 integrated loudness (LUFS) of mono (n,) or interleaved (n, channels) samples."""

class MeterState:
    """What the integrated loudness, loudness range and peaks of a programme need."""

    @staticmethod
    def from_bytes(data: bytes | bytearray | memoryview) -> MeterState: ...
    def to_bytes(self) -> bytes: ...
    def to_histogram(self) -> MeterState:
        """The same measurement on the histogram, as a histogram meter would have measured it."""
    def integrated(self) -> float: ...
    def relative_threshold(self) -> float: ...
    def loudness_range(self) -> float: ...
    def loudness_range_bounds(self) -> tuple[float, float, float]: ...
    def sample_peak(self, channel: int | None = None, *, linear: bool = False) -> float: ...
    def true_peak(self, channel: int | None = None, *, linear: bool = False) -> float: ...
    @property
    def kind(self) -> str: ...
    @property
    def mode(self) -> Mode: ...
    @property
    def channels(self) -> int: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def frames(self) -> int: ...
    @property
    def mixed_parameters(self) -> tuple[str, ...]:
        """What differs among the merged states: "channels", "sample_rate"."""
    @property
    def frames_per_rate(self) -> dict[int, int]:
        """The frames measured at each sample rate; {} when unknown."""
    @property
    def duration_s(self) -> float:
        """Seconds measured, summed over the rates; NaN when unknown."""
    @property
    def block_count(self) -> int: ...
    @property
    def short_term_block_count(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

def merge_states(states: Iterable[MeterState]) -> MeterState:
    """Merge measurement states into one, as if their programmes were one."""

class Meter:
    """A streaming loudness meter (ITU-R BS.1770, EBU R 128, EBU Tech 3342)."""

    def __init__(
        self,
        sample_rate: int,
        channels: int,
        *,
        mode: Mode | int | None = None,
        momentary: bool | None = None,
        short_term: bool | None = None,
        integrated: bool | None = None,
        loudness_range: bool | None = None,
        sample_peak: bool | None = None,
        true_peak: bool | None = None,
        histogram: bool | None = None,
        layout: _Layout | None = None,
    ) -> None: ...
    def add(self, samples: npt.ArrayLike) -> None:
        """Measure the next frames: (frames,) or (frames, channels), float32/float64/int16/int32."""
    def momentary(self) -> float:
        """Momentary loudness in LUFS: the last 400 ms."""
    def short_term(self) -> float:
        """Short-term loudness in LUFS: the last 3 s."""
    def window(self, ms: int) -> float:
        """Loudness in LUFS of the last `ms` milliseconds."""
    def integrated(self) -> float:
        """Integrated (gated) loudness in LUFS since the last reset."""
    def relative_threshold(self) -> float:
        """The relative gate of the integrated loudness in LUFS."""
    def integrated_ungated(self) -> float:
        """Mean loudness in LUFS of every block above the absolute gate."""
    def integrated_median(self) -> float:
        """Median block loudness in LUFS above a gate 10 LU below the ungated median."""
    def integrated_median_after_gate(self) -> float:
        """Median block loudness in LUFS above the relative gate."""
    def integrated_median_ungated(self) -> float:
        """Median loudness in LUFS of every block above the absolute gate."""
    def loudness_range(self) -> float:
        """Loudness range in LU (EBU Tech 3342)."""
    def sample_peak(self, channel: int | None = None, *, linear: bool = False) -> float:
        """Sample peak since the last reset in dBFS (linear=True: amplitude)."""
    def last_sample_peak(self, channel: int | None = None, *, linear: bool = False) -> float:
        """Sample peak of the latest add() call in dBFS (linear=True: amplitude)."""
    def true_peak(self, channel: int | None = None, *, linear: bool = False) -> float:
        """True peak since the last reset in dBTP (linear=True: amplitude)."""
    def last_true_peak(self, channel: int | None = None, *, linear: bool = False) -> float:
        """True peak of the latest add() call in dBTP (linear=True: amplitude)."""
    def reset(self) -> None:
        """Start afresh."""
    def change_parameters(self, sample_rate: int, channels: int) -> bool:
        """Go on measuring at another sample rate or channel count; True when anything changed."""
    def set_channel(self, channel: int, role: Channel | int) -> None:
        """Give one channel (0-based) a role."""
    def set_max_window(self, ms: int) -> bool:
        """Keep the last `ms` milliseconds for window(); True when the window changed."""
    def set_max_history(self, ms: int) -> bool:
        """Keep gating blocks of the last `ms` milliseconds only; True when the limit changed."""
    def state(self) -> MeterState:
        """The measurement state: what the integrated loudness, range and peaks need."""
    @staticmethod
    def combined_integrated(meters: Iterable[Meter]) -> float:
        """Integrated loudness in LUFS of several meters as one programme."""
    @staticmethod
    def combined_loudness_range(meters: Iterable[Meter]) -> float:
        """Loudness range in LU of several meters as one programme."""
    @property
    def sample_rate(self) -> int:
        """Sample rate in hertz."""
    @property
    def channels(self) -> int:
        """Number of channels."""
    @property
    def mode(self) -> Mode:
        """What the meter measures."""

class AudioFileError(OSError):
    """An audio file that cannot be read, an OSError set as open() sets one: errno, strerror and filename."""

class Curves(NamedTuple):
    """Momentary and short-term loudness curves (LUFS) at the end times of their windows (s)."""

    times: npt.NDArray[np.float64]
    momentary: npt.NDArray[np.float64]
    short_term: npt.NDArray[np.float64]
    hop_ms: float

class Normalized(NamedTuple):
    """What normalize() returns."""

    samples: npt.NDArray[np.floating[Any]]
    gain_db: float
    limited: bool
    unchanged: bool

class LimitedNormalized(Normalized):
    """What normalize(..., limiter=True) returns: a Normalized with the figures of the result."""

    @property
    def integrated_lufs(self) -> float: ...
    @property
    def true_peak_dbtp(self) -> float: ...
    @property
    def max_reduction_db(self) -> float: ...
    @property
    def seconds_above_1db(self) -> float: ...
    @property
    def passes(self) -> int: ...

class Normalization(NamedTuple):
    """How normalize_file() gained its copy."""

    gain_db: float
    wanted_gain_db: float
    limited_by_true_peak: bool
    limiter: bool
    max_reduction_db: float
    seconds_above_1db: float
    passes: int

class Measurement:
    """The figures of one programme: an array, a file or an album of several."""

    @property
    def integrated_lufs(self) -> float: ...
    @property
    def loudness_range_lu(self) -> float: ...
    @property
    def range_low_lufs(self) -> float: ...
    @property
    def range_high_lufs(self) -> float: ...
    @property
    def max_momentary_lufs(self) -> float: ...
    @property
    def max_shortterm_lufs(self) -> float: ...
    @property
    def sample_peak_dbfs(self) -> float: ...
    @property
    def true_peak_dbtp(self) -> float: ...
    @property
    def duration_s(self) -> float: ...
    @property
    def relative_gate_lufs(self) -> float: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def channels(self) -> int: ...
    @property
    def layout(self) -> str | None:
        """The layout measured with: its name or BS.2051 labels ("-": no known position); None for default roles."""
    @property
    def unmeasured_channels(self) -> list[int]:
        """Channels (from 1) left out of the loudness other than LFE channels; [] when none."""
    @property
    def frames(self) -> int: ...
    @property
    def too_short(self) -> bool: ...
    @property
    def channel_peaks(self) -> list[dict[str, Any]]: ...
    @property
    def curves(self) -> Curves | None: ...
    @property
    def file(self) -> str | None: ...
    @property
    def container(self) -> str | None: ...
    @property
    def encoding(self) -> str | None: ...
    @property
    def codec(self) -> str | None:
        """A file's codec ("Signed 16 bit PCM", "MPEG-4 AAC", ...), the same as encoding."""
    @property
    def reader(self) -> Literal["libsndfile", "gstreamer"] | None:
        """The library that read a file."""
    @property
    def tracks(self) -> list[int] | None:
        """The audio tracks of a file that were measured, from 1."""
    @property
    def files(self) -> int | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def state(self) -> MeterState | None: ...
    @property
    def normalization(self) -> Normalization | None:
        """For the copy that normalize_file() wrote: how it was gained; else None."""
    def as_dict(self) -> dict[str, Any]:
        """The keys and values of phonalis-scan --json for one file."""

_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_Reader: TypeAlias = Literal["auto", "libsndfile", "gstreamer"]

class _AudioTrack(TypedDict):
    index: int
    codec: str
    sample_rate: int | None
    channels: int | None
    channel_labels: list[str]
    language: str | None
    title: str | None
    decodable: bool

def measure(
    samples: npt.ArrayLike,
    sample_rate: int,
    *,
    layout: _Layout | None = None,
    true_peak: bool = True,
    histogram: bool = False,
    curves: bool = False,
    curve_hop_ms: int = 100,
) -> Measurement:
    """Measure a whole programme held in an array (UserWarning: more than six channels without a layout)."""

def measure_many(
    arrays: Iterable[npt.ArrayLike],
    sample_rate: int,
    *,
    layout: _Layout | None = None,
    true_peak: bool = True,
    histogram: bool = False,
    curves: bool = False,
    curve_hop_ms: int = 100,
    workers: int | None = None,
) -> list[Measurement]:
    """Measure many arrays on native threads; results in input order."""

@overload
def normalize(
    samples: npt.ArrayLike,
    sample_rate: int,
    target_lufs: float,
    *,
    max_true_peak: float | None = -1.0,
    layout: _Layout | None = None,
    limiter: Literal[False] = False,
    max_reduction_db: float = 6.0,
    look_ahead_ms: float = 2.0,
    release_ms: float = 100.0,
) -> Normalized:
    """Gain samples to a target integrated loudness, never above a true-peak ceiling."""

@overload
def normalize(
    samples: npt.ArrayLike,
    sample_rate: int,
    target_lufs: float,
    *,
    max_true_peak: float | None = -1.0,
    layout: _Layout | None = None,
    limiter: Literal[True],
    max_reduction_db: float = 6.0,
    look_ahead_ms: float = 2.0,
    release_ms: float = 100.0,
) -> LimitedNormalized:
    """Gain samples to the target and hold the true peak at the ceiling with a limiter."""

@overload
def normalize(
    samples: npt.ArrayLike,
    sample_rate: int,
    target_lufs: float,
    *,
    max_true_peak: float | None = -1.0,
    layout: _Layout | None = None,
    limiter: bool = False,
    max_reduction_db: float = 6.0,
    look_ahead_ms: float = 2.0,
    release_ms: float = 100.0,
) -> Normalized:
    """Gain samples to a target integrated loudness, by gain alone or with a limiter."""

def measure_file(
    path: _Path,
    *,
    layout: _Layout | None = None,
    reader: _Reader = "auto",
    track: int | None = None,
    tracks: Sequence[int] | str | None = None,
    true_peak: bool = True,
    histogram: bool = False,
    curves: bool = False,
    curve_hop_ms: int = 100,
    decode_ahead: bool | None = None,
) -> Measurement:
    """Measure an audio file (read in blocks through libsndfile, or GStreamer for MP4, MXF, ...)."""

def measure_files(
    paths: Iterable[_Path],
    *,
    layout: _Layout | None = None,
    reader: _Reader = "auto",
    track: int | None = None,
    tracks: Sequence[int] | str | None = None,
    true_peak: bool = True,
    histogram: bool = False,
    curves: bool = False,
    curve_hop_ms: int = 100,
    workers: int | None = None,
    album: bool = True,
    progress: Callable[[int, int], object] | None = None,
    decode_ahead: bool | None = None,
) -> tuple[list[Measurement], Measurement | None]:
    """Measure many audio files on native threads, and optionally their album."""

def audio_tracks(path: _Path, *, reader: _Reader = "auto") -> list[_AudioTrack]:
    """The audio tracks of a file, numbered from 1 in the file's own order."""

class Verdict(NamedTuple):
    """What a preset says of a measurement: its name, pass or fail, and the reasons it failed."""

    preset: str
    passed: bool
    reasons: tuple[str, ...]

class Preset:
    """Delivery limits a measurement is checked against (built-in, or a house preset)."""

    def __init__(
        self,
        name: str,
        *,
        description: str | None = ...,
        source: str | None = ...,
        integrated_lufs: float | None = ...,
        tolerance_lu: float | None = ...,
        min_integrated_lufs: float | None = ...,
        max_integrated_lufs: float | None = ...,
        max_true_peak_dbtp: float | None = ...,
        max_shortterm_lufs: float | None = ...,
        max_momentary_lufs: float | None = ...,
        min_loudness_range_lu: float | None = ...,
        max_loudness_range_lu: float | None = ...,
        album_normalised: bool | None = ...,
        album_loudest_track_lufs: float | None = ...,
    ) -> None: ...
    @staticmethod
    def from_dict(fields: Mapping[str, Any]) -> Preset:
        """A preset from a dict of the keys of a preset file."""
    @staticmethod
    def from_file(path: _Path) -> Preset:
        """A preset from a JSON file, checked as phonalis-scan --preset-file checks it."""
    @staticmethod
    def named(name: str) -> Preset:
        """A built-in preset by name."""
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def source(self) -> str: ...
    @property
    def integrated_lufs(self) -> float | None: ...
    @property
    def tolerance_lu(self) -> float | None: ...
    @property
    def min_integrated_lufs(self) -> float | None: ...
    @property
    def max_integrated_lufs(self) -> float | None: ...
    @property
    def max_true_peak_dbtp(self) -> float | None: ...
    @property
    def max_shortterm_lufs(self) -> float | None: ...
    @property
    def max_momentary_lufs(self) -> float | None: ...
    @property
    def min_loudness_range_lu(self) -> float | None: ...
    @property
    def max_loudness_range_lu(self) -> float | None: ...
    @property
    def album_rule(self) -> str:
        """"each_file", "album_normalised" or "loudest_track"."""
    @property
    def album_loudest_track_lufs(self) -> float | None: ...
    @property
    def limits(self) -> str:
        """The limits in one line."""
    def as_dict(self) -> dict[str, Any]:
        """The keys of a preset file."""
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

_Judged: TypeAlias = Measurement | Mapping[str, Any]
_PresetArg: TypeAlias = Preset | str

def presets() -> list[Preset]:
    """The built-in presets."""

def check(measurement: _Judged, preset: _PresetArg, album: _Judged | None = None) -> Verdict:
    """The verdict of a measurement against a preset; with album, as one track of it."""

def check_album(album: _Judged, tracks: Iterable[_Judged], preset: _PresetArg) -> Verdict:
    """The verdict of an album from its pooled figures and its tracks'."""

def report(
    measurements: Iterable[Measurement],
    path: _Path,
    preset: _PresetArg | None = None,
    album: Measurement | None = None,
) -> None:
    """Write the QC report of measurements as one self-contained HTML page."""

def write_tags(
    path: _Path,
    measurement: Measurement,
    album: _Judged | None = None,
    *,
    dry_run: bool = False,
    in_place: bool = False,
    touch: bool = False,
) -> dict[str, str]:
    """Write ReplayGain 2.0 tags (R128 gains in Opus) to an audio file, as phonalis-scan --tag does."""

def normalize_file(
    src: _Path,
    dst: _Path,
    target_lufs: float | None = None,
    *,
    preset: _PresetArg | None = None,
    max_true_peak: float = -1.0,
    limiter: bool = False,
    max_reduction_db: float = 6.0,
    look_ahead_ms: float = 2.0,
    release_ms: float = 100.0,
    layout: _Layout | None = None,
    reader: _Reader = "auto",
    track: int | None = None,
    tracks: Sequence[int] | str | None = None,
    copy_format: Literal["flac", "wav"] = "flac",
) -> Measurement:
    """Write a normalised copy of an audio file, as phonalis-scan --normalize-to with --output-dir does, and measure it."""
