"""The table of a programme's figures, from which Measurement's attributes,
as_dict and pickle are made: the type stub matches it, every figure has its
attribute and key, and pickles are keyed by name and versioned (those of
the first version, by position, still load)."""

import ast
import math
import pickle
from pathlib import Path

import numpy as np
import pytest

import phonalis

STUB = Path(__file__).parents[2] / "python" / "phonalis-stubs" / "__init__.pyi"
GOLDEN = Path(__file__).parent / "golden"
TABLE = phonalis._programme_figures
RATE = 48000


def square_tone():
    """1.5 s of a 1 kHz square wave in int16, left at 8000, right at half:
    integer samples, so that it is the same array wherever it is made."""
    t = np.arange(RATE * 3 // 2)
    square = (((t // 24) % 2) * 2 - 1) * 8000
    return np.stack([square, square // 2], axis=1).astype(np.int16)


@pytest.fixture(scope="module")
def measurement():
    return phonalis.measure(square_tone(), RATE, layout="2.0", curves=True, curve_hop_ms=500)


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def stub_properties(class_name):
    """The properties of a class in the stub, with their return annotations."""
    tree = ast.parse(STUB.read_text())
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == class_name]
    return {
        node.name: ast.unparse(node.returns)
        for node in cls.body
        if isinstance(node, ast.FunctionDef) and any(ast.unparse(d) == "property" for d in node.decorator_list)
    }


def test_the_table_is_the_ten_figures_in_report_order():
    assert [key for _, _, key, _ in TABLE] == [
        "integrated_lufs", "loudness_range_lu", "range_low_lufs", "range_high_lufs", "max_momentary_lufs",
        "max_shortterm_lufs", "sample_peak_dbfs", "true_peak_dbtp", "duration_s", "relative_gate_lufs",
    ]
    assert {unit for _, unit, _, _ in TABLE} == {"LUFS", "LU", "dBFS", "dBTP", "s"}


def test_the_stub_matches_the_table():
    properties = stub_properties("Measurement")
    figures = {attribute for _, _, _, attribute in TABLE}
    for attribute in figures:
        assert properties.get(attribute) == "float", f"the stub lacks Measurement.{attribute} -> float"
    # Every float property of the stub is a figure of the table.
    assert {name for name, returns in properties.items() if returns == "float"} == figures
    runtime = {name for name in dir(phonalis.Measurement) if not name.startswith("_")}
    assert set(properties) <= runtime and figures <= runtime


def test_attributes_and_as_dict_follow_the_table(measurement):
    d = measurement.as_dict()
    keys = list(d)
    first = keys.index(TABLE[0][2])
    assert keys[first : first + len(TABLE)] == [key for _, _, key, _ in TABLE]
    for _, unit, key, attribute in TABLE:
        assert same(getattr(measurement, attribute), d[key]), key
        assert not math.isnan(d[key]), f"{key} is unset"
        assert unit in getattr(phonalis.Measurement, attribute).__doc__


def test_a_pickle_is_keyed_by_name_and_versioned(measurement):
    restore, (state,) = measurement.__reduce__()
    assert state["version"] == 2
    assert list(state["figures"]) == [key for _, _, key, _ in TABLE]
    again = pickle.loads(pickle.dumps(measurement))
    assert again.as_dict() == measurement.as_dict()
    assert again.state == measurement.state
    # A figure the pickle lacks (one added after it was made) is unset: NaN.
    del state["figures"]["relative_gate_lufs"]
    older = restore(state)
    assert math.isnan(older.relative_gate_lufs)
    assert older.integrated_lufs == measurement.integrated_lufs


def test_a_pickle_of_the_first_version_still_loads(measurement):
    """golden/measurement-v1.pickle: the square tone pickled (protocol 4) by
    the module that stored the figures by position."""
    old = pickle.loads((GOLDEN / "measurement-v1.pickle").read_bytes())
    assert old.as_dict() == measurement.as_dict()
    assert np.array_equal(old.curves.momentary, measurement.curves.momentary)
    assert old.curves.hop_ms == 500.0
    assert old.state == measurement.state
    assert old.layout == "2.0" and old.reader is None and old.normalization is None


def replaced(state, key, value):
    changed = dict(state)
    changed[key] = value
    return changed


def without(state, key):
    changed = dict(state)
    del changed[key]
    return changed


TAMPERED = [
    ("newer", lambda s: replaced(s, "version", 3), "version 3 was made by a newer phonalis; this one reads versions 1 to 2"),
    ("version 0", lambda s: replaced(s, "version", 0), "version 0 is unknown"),
    ("no version", lambda s: without(s, "version"), "the key 'version' is missing"),
    ("version type", lambda s: replaced(s, "version", "2"), "the version is not an int"),
    ("missing key", lambda s: without(s, "frames"), "the key 'frames' is missing"),
    ("extra key", lambda s: replaced(s, "loudness", 1.0), "a state of 23 keys, not 22"),
    ("figures", lambda s: replaced(s, "figures", [1.0]), "the figures are not a dict"),
    ("unknown figure", lambda s: replaced(s, "figures", {"loudness": 1.0}), "unknown figure 'loudness'"),
    ("figure type", lambda s: replaced(s, "figures", {"duration_s": 1}), "the figure duration_s is not a float"),
    ("channels", lambda s: replaced(s, "channels", 65), "channel count 65 is not 0 to 64"),
    ("rate", lambda s: replaced(s, "sample_rate", 2822401), "sample rate 2822401 Hz is not 0 or 16 to 2822400 Hz"),
]


@pytest.mark.parametrize(("make", "message"), [t[1:] for t in TAMPERED], ids=[t[0] for t in TAMPERED])
def test_a_tampered_pickle_is_refused(measurement, make, message):
    restore, (state,) = measurement.__reduce__()
    with pytest.raises(ValueError, match="^not a pickled phonalis.Measurement: " + message.replace(".", r"\.")):
        restore(make(state))
