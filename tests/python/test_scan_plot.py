"""phonalis-scan's --plot on short and long programmes: the series drawn, the marks for loudness below
the chart's floor, points thinned to the width of the chart, and a legend that shows each series as
it is drawn.

The executable is found as in helpers.py.
"""

import re
import struct
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from helpers import needs_scan, run

pytestmark = needs_scan

SVG = "{http://www.w3.org/2000/svg}"


def write_wav(path, rate, pattern, repeats, silent=None):
    """Mono 16-bit WAV: `pattern` (int16) `repeats` times over, zero over the `silent` (start, end) seconds.
    Tiling bytes keeps a three-hour file cheap to make."""
    samples = np.tile(pattern, repeats)
    if silent is not None:
        samples[int(silent[0] * rate):int(silent[1] * rate)] = 0
    data = samples.astype("<i2").tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    path.write_bytes(header + data)
    return path


def ten_seconds(rate):
    """Five seconds of noise at about -20 dBFS, then five at about -30 dBFS."""
    noise = np.random.default_rng(7).standard_normal(10 * rate)
    level = np.repeat([3300.0, 1040.0], 5 * rate)
    return (noise * level).astype(np.int16)


def plot_of(tmp_path, wav, *args):
    plot = tmp_path / "plot.svg"
    result = run("--quiet", "--no-true-peak", "--plot", plot, *args, wav)
    assert result.returncode == 0, result.stderr
    return plot, ET.parse(plot).getroot()


def by_id(root):
    return {e.get("id"): e for e in root.iter() if e.get("id")}


def points(element):
    return [tuple(map(float, p.split(","))) for p in element.get("points").split()]


def frame(root):
    """The horizontal extent of the chart, from the loudness-range band that spans it."""
    band = by_id(root)["loudness-range"].find(f"{SVG}rect")
    return float(band.get("x")), float(band.get("x")) + float(band.get("width"))


def marks(root, name):
    """(x0, x1) of each strip marking where series `name` is below the floor."""
    group = by_id(root).get("below-floor")
    paths = [] if group is None else [p for p in group if p.get("class") == f"{name}-below"]
    return [(float(x), float(x) + float(w)) for p in paths
            for x, w in re.findall(r"M([-\d.]+) [-\d.]+h([\d.]+)", p.get("d"))]


def legend(root):
    """Each legend text with the swatch elements drawn before it."""
    entries, swatch = {}, []
    for e in by_id(root)["legend"]:
        if e.tag == f"{SVG}text":
            entries[e.text], swatch = swatch, []
        else:
            swatch.append(e)
    return entries


def drawn_like(series, swatch):
    """True when one of the swatch elements paints with the series' colour in the same way."""
    if series.tag == f"{SVG}polygon":
        return any(s.tag == f"{SVG}rect" and s.get("fill") == series.get("fill") for s in swatch)
    return any(s.tag == f"{SVG}line" and s.get("stroke") == series.get("stroke")
               and s.get("stroke-dasharray") == series.get("stroke-dasharray") for s in swatch)


def assert_legend_matches(root):
    series, entries = by_id(root), legend(root)
    for name, text in [("momentary", "Momentary"), ("shortterm", "Short-term"), ("integrated", "Integrated"),
                       ("target", "Target")]:
        texts = [t for t in entries if t.startswith(text) and "below" not in t]
        assert len(texts) == 1 and drawn_like(series[name], entries[texts[0]]), name


def test_three_hour_programme_is_thinned_to_the_width_and_marks_its_silence(tmp_path):
    rate = 4000
    hours = 3 * 3600
    wav = write_wav(tmp_path / "long.wav", rate, ten_seconds(rate), hours // 10, silent=(3600, 4200))
    plot, root = plot_of(tmp_path, wav, "--target", "-23")
    assert plot.stat().st_size < 200_000
    series = by_id(root)
    assert series["momentary"].tag == f"{SVG}polygon"  # a band of each column's lowest and highest value
    assert series["shortterm"].tag == f"{SVG}polyline"
    x0, x1 = frame(root)
    columns = {x for x, _ in points(series["shortterm"])}
    assert len(columns) <= x1 - x0 and all(x0 <= x <= x1 for x in columns)
    assert len(points(series["shortterm"])) <= 2 * (x1 - x0)
    # The ten minutes of silence are marked on both series, and nothing else is.
    silence = (x0 + (x1 - x0) * 3600 / hours, x0 + (x1 - x0) * 4200 / hours)
    for name in ("momentary", "shortterm"):
        strips = marks(root, name)
        assert any(a <= silence[0] + 1 and b >= silence[1] - 1 for a, b in strips), name
        assert all(a >= silence[0] - 2 and b <= silence[1] + 3 for a, b in strips), name
    floor = re.fullmatch(r"Short-term below (-\d+) LUFS", [t for t in legend(root) if "Short-term below" in t][0])
    assert floor is not None
    assert_legend_matches(root)


@pytest.mark.parametrize("silent", [None, (3.0, 7.0)], ids=["steady", "with-a-pause"])
def test_short_programme_keeps_every_point_and_marks_only_what_is_below_the_floor(tmp_path, silent):
    rate = 8000
    wav = write_wav(tmp_path / "short.wav", rate, ten_seconds(rate), 1, silent=silent)
    _, root = plot_of(tmp_path, wav, "--target", "-23")
    series = by_id(root)
    assert series["momentary"].tag == f"{SVG}polyline"
    assert len(points(series["momentary"])) == len(points(series["shortterm"])) == 97  # 0.4 s to 10 s
    assert ("below-floor" in series) == (silent is not None)
    below = [t for t in legend(root) if " below " in t]
    if silent is None:
        assert below == []
    else:
        assert marks(root, "momentary") and marks(root, "shortterm")
        assert sorted(t.split(" below ")[0] for t in below) == ["Momentary", "Short-term"]
    assert_legend_matches(root)
