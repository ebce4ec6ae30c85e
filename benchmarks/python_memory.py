"""Resident memory of the streaming and programme calls.

    python benchmarks/python_memory.py [--hours 2]

Each case runs in a child interpreter and reports its peak resident set
beyond the memory it held before the call:

- Meter.add and measure on 600 s of stereo at 48000 Hz in each native dtype
  and order (read in place: the call should add only the meter's own state),
  and as float16 (converted: one copy);
- measure_file on a 16-bit stereo WAV stream of --hours hours at 48000 Hz,
  generated on the fly and read from standard input, so that no file is
  written: the resident set should stay flat however long the stream.

Prints figures only.
"""

import argparse
import json
import struct
import subprocess
import sys

CHILD = r"""
import json, resource, sys
import numpy as np
import phonalis

def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096 // 1024

case, dtype, order = sys.argv[1], sys.argv[2], sys.argv[3]
if case == "file":
    before = resident_kib()
    result = phonalis.measure_file("-")
    extra = {"lufs": result.integrated_lufs, "seconds": result.duration_s}
else:
    frames = 600 * 48000
    samples = np.empty((frames, 2), dtype=dtype, order=order)
    rng = np.random.default_rng(1)
    for start in range(0, frames, 48000):
        block = 0.1 * rng.standard_normal((48000, 2))
        samples[start:start + 48000] = block * 32767 if np.dtype(dtype).kind == "i" else block
    before = resident_kib()
    if case == "add":
        phonalis.Meter(48000, 2).add(samples)
    else:
        phonalis.measure(samples, 48000)
    extra = {"array_mib": samples.nbytes / 2**20}
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"added_mib": max(0, peak - before) / 1024, **extra}))
"""

WAV_WRITER = r"""
import struct, sys
import numpy as np
hours = float(sys.argv[1])
rate, channels = 48000, 2
frames = int(hours * 3600 * rate)
data_bytes = frames * channels * 2
out = sys.stdout.buffer
out.write(b"RIFF" + struct.pack("<I", min(36 + data_bytes, 2**32 - 1)) + b"WAVE")
out.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * 2, channels * 2, 16))
out.write(b"data" + struct.pack("<I", min(data_bytes, 2**32 - 1)))
rng = np.random.default_rng(2)
block = (rng.standard_normal((rate, channels)) * 3000).astype("<i2")
written = 0
while written < frames:
    n = min(rate, frames - written)
    out.write(np.roll(block, written % 997, axis=0)[:n].tobytes())
    written += n
"""


def child(case: str, dtype: str = "-", order: str = "-", stdin=None) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, case, dtype, order], stdin=stdin, capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hours", type=float, default=2.0, help="length of the measure_file stream")
    args = parser.parse_args()
    print("600 s of stereo at 48000 Hz; MiB added to the resident set by the call")
    print(f"{'call':<12}{'dtype':<10}{'order':<7}{'array':>8}{'added':>9}")
    for case in ("add", "measure"):
        for dtype in ("float32", "float64", "int16", "int32", "float16"):
            for order in ("C", "F") if dtype != "float16" else ("C",):
                r = child(case, dtype, order)
                print(f"{case:<12}{dtype:<10}{order:<7}{r['array_mib']:8.1f}{r['added_mib']:9.1f}")
    writer = subprocess.Popen([sys.executable, "-c", WAV_WRITER, str(args.hours)], stdout=subprocess.PIPE)
    r = child("file", stdin=writer.stdout)
    writer.wait()
    print(f"measure_file on a {r['seconds'] / 3600:.2f} h 16-bit stereo WAV stream (stdin): "
          f"{r['added_mib']:.1f} MiB added, {r['lufs']:.2f} LUFS")


if __name__ == "__main__":
    main()
