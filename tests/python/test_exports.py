"""The library's classes are exported from the module's shared object, so a
C++ program can link against it."""

import importlib.util
import shutil
import subprocess

import pytest


def module_path() -> str:
    # Found without importing, so that a module with unresolved symbols can
    # still be inspected.
    return importlib.util.find_spec("phonalis").origin


@pytest.fixture(scope="module")
def dynamic_symbols():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    output = subprocess.run(
        [nm, "-D", "--demangle", module_path()], check=True, capture_output=True, text=True
    ).stdout
    symbols = {}
    for line in output.splitlines():
        fields = line.split(maxsplit=2)
        kind, name = (fields[1], fields[2]) if len(fields) == 3 else (fields[0], fields[1])
        symbols.setdefault(kind, []).append(name)
    return symbols


@pytest.mark.parametrize(
    "prefix",
    [
        "PyInit_phonalis",
        "phonalis::detail::Meter::Meter(phonalis::BoundNaturalInteger<int, 1, 64>, "
        "phonalis::BoundNaturalInteger<long, 16l, 2822400l>, phonalis::Mode)",
        "phonalis::detail::Meter::~Meter()",
        "phonalis::detail::Meter::addFrames(std::variant<float const*, ",
        "phonalis::detail::Meter::loudnessGlobal() const",
        "phonalis::detail::Meter::loudnessGlobalMultiple(",
        "phonalis::KFilter::KFilter(double, unsigned int)",
        "phonalis::KFilter::designStages(double)",
        "phonalis::Interpolator::Interpolator(unsigned int, unsigned int, unsigned int)",
        "phonalis::HistogramCalculator::addBlock(double)",
        "phonalis::HistogramCalculator::loudnessRangeMultiple(",
        "phonalis::BlockListCalculator::addBlock(double)",
        "phonalis::BlockListCalculator::loudnessRangeMultiple(",
    ],
)
def test_library_classes_are_exported(dynamic_symbols, prefix):
    assert any(name.startswith(prefix) for name in dynamic_symbols.get("T", [])), prefix


@pytest.mark.parametrize("source", ["float const*", "float const* const*", "short const*", "int const* const*"])
def test_interpolator_instantiations_are_exported(dynamic_symbols, source):
    # Explicit template instantiations are weak definitions.
    prefix = f"void phonalis::Interpolator::process<{source}>({source}, "
    assert any(name.startswith(prefix) for name in dynamic_symbols.get("W", [])), prefix


def test_library_symbols_are_all_defined(dynamic_symbols):
    undefined = [name for name in dynamic_symbols.get("U", []) if "phonalis" in name]
    assert undefined == []


def test_internals_stay_hidden(dynamic_symbols):
    exported = [name for names in dynamic_symbols.values() for name in names]
    assert not [name for name in exported if name.startswith(("pybind11::", "phonalis::detail::Impl"))]
