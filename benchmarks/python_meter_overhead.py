"""What phonalis.Meter.add costs beyond the native addFrames of the same chunk.

    python benchmarks/python_meter_overhead.py [--calls N]

Feeds 100 ms chunks (4800 frames at 48000 Hz, stereo float32, C and Fortran
order) to a Python Meter and, in a small C++ program linked against the
module's shared object, to phonalis::Meter::addFrames (interleaved), in the
same modes; prints the time per call of each and the difference. Chunks of one
frame show the per-call cost alone, without the noise of the filtering work.
Needs g++. Prints figures only.
"""

import argparse
import importlib.util
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

import numpy as np

import phonalis

RATE = 48000
CHUNK = 4800
HERE = Path(__file__).resolve().parent
MODES = {
    "integrated only (0x45)": phonalis.Mode.GLOBAL | phonalis.Mode.HISTOGRAM,
    "everything (0x3F)": phonalis.Mode(0x3F),
}


def build(directory: Path) -> Path:
    module = Path(importlib.util.find_spec("phonalis").origin)
    libdir = sysconfig.get_config_var("LIBDIR")
    program = directory / "add_frames_timing"
    subprocess.run(
        ["g++", "-std=c++20", "-O2", f"-I{HERE.parent / 'include'}", str(HERE / "native" / "add_frames_timing.cpp"),
         "-o", str(program), str(module), f"-L{libdir}", f"-lpython{sys.version_info.major}.{sys.version_info.minor}",
         f"-Wl,-rpath,{module.parent}", f"-Wl,-rpath,{libdir}"],
        check=True,
    )
    return program


def python_ns(chunk: np.ndarray, mode, calls: int, layout: str) -> float:
    runs = []
    for _ in range(5):
        meter = phonalis.Meter(RATE, chunk.shape[1], mode=mode)
        pieces = chunk if layout == "C" else np.asfortranarray(chunk)
        add = meter.add
        start = time.perf_counter_ns()
        for _ in range(calls):
            add(pieces)
        runs.append((time.perf_counter_ns() - start) / calls)
    return statistics.median(runs)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls per run (median of five runs)")
    args = parser.parse_args()
    if shutil.which("g++") is None:
        sys.exit("g++ is needed to build the native side")
    chunk = (0.1 * np.random.default_rng(1770).standard_normal((CHUNK, 2))).astype(np.float32)
    with tempfile.TemporaryDirectory() as directory:
        program = build(Path(directory))
        print(f"Meter.add of stereo float32 chunks at {RATE} Hz, {args.calls} calls, median of 5 runs")
        print(f"{'mode':<26}{'frames':>7}{'order':>6}{'native ns':>12}{'Python ns':>12}{'overhead ns':>13}")
        for name, mode in MODES.items():
            for frames in (CHUNK, 1):
                piece = chunk[:frames]
                done = subprocess.run([str(program), str(RATE), "2", str(int(mode)), str(frames), str(args.calls)],
                                      input=piece.tobytes(), capture_output=True, check=True)
                native = float(done.stdout)
                for layout in ("C", "F"):
                    ours = python_ns(piece, mode, args.calls, layout)
                    print(f"{name:<26}{frames:>7}{layout:>6}{native:>12.0f}{ours:>12.0f}{ours - native:>13.0f}")


if __name__ == "__main__":
    main()
