"""The project's set-up: `pip install ".[test]"` brings every package that the Python tests import."""

import ast
import importlib.metadata
import re
import sys
import tomllib
from pathlib import Path

from helpers import ROOT

TESTS = Path(__file__).resolve().parent


def imported_modules():
    """The top-level modules the test files import, with a file that imports each."""
    modules = {}
    for path in sorted(TESTS.glob("*.py")):
        tree = ast.parse(path.read_text(), str(path))
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                names = [alias.name for alias in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                names = [node.module]
            elif (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                  and node.func.attr == "importorskip" and node.args and isinstance(node.args[0], ast.Constant)):
                names = [node.args[0].value]
            else:
                continue
            for name in names:
                modules.setdefault(name.split(".")[0], path.name)
    return modules


def requirement_name(requirement):
    """The normalised distribution name of a requirement such as "dask[distributed]>=2024"."""
    return re.sub(r"[-_.]+", "-", re.match(r"[A-Za-z0-9_.-]+", requirement).group(0)).lower()


def test_the_test_extra_installs_every_package_the_tests_import():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    listed = {requirement_name(r) for r in project["dependencies"] + project["optional-dependencies"]["test"]}
    local = {path.stem for path in TESTS.glob("*.py")} | {"phonalis"}
    distributions = importlib.metadata.packages_distributions()
    missing = {}
    for module, where in imported_modules().items():
        if module in sys.stdlib_module_names or module in local:
            continue
        names = {requirement_name(d) for d in distributions.get(module, [module])}
        if not names & listed:
            missing[module] = where
    assert missing == {}, f"imported by the tests but not in pyproject.toml's test extra: {missing}"
