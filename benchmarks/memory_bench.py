"""Peak resident memory of phonalis.integrated_loudness on a 600 s stereo
array at 48000 Hz: float32 C-ordered (read in place), float64 and a strided
float32 view (both converted into a float32 copy first). Each case runs in a
child interpreter; it reports the resident set with the array built and the
peak resident set after the call. Prints figures, asserts nothing.

    python benchmarks/memory_bench.py [SECONDS]
"""

import json
import subprocess
import sys

CHILD = r"""
import json, resource, sys
import numpy as np
from phonalis import integrated_loudness

PAGE = 4096
def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE // 1024
def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

seconds, kind = float(sys.argv[1]), sys.argv[2]
rate = 48000
frames = int(seconds * rate)
dtype = np.float64 if kind == "float64" else np.float32
rows = 2 * frames if kind == "strided" else frames
samples = np.empty((rows, 2), dtype)
rng = np.random.default_rng(1770)
for start in range(0, rows, rate):  # filled in 1 s pieces, without a large temporary
    stop = min(rows, start + rate)
    samples[start:stop] = 0.1 * rng.standard_normal((stop - start, 2))
if kind == "strided":
    samples = samples[::2]
array_kib = samples.nbytes // 1024
before_resident, before_peak = resident_kib(), peak_kib()
value = integrated_loudness(samples, rate)
after_peak = peak_kib()
print(json.dumps({"array": array_kib, "resident": before_resident, "peak_before": before_peak,
                  "peak_after": after_peak, "lufs": value}))
"""


def run(seconds: float, kind: str) -> dict:
    done = subprocess.run([sys.executable, "-c", CHILD, str(seconds), kind], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 600.0
    print(f"integrated_loudness on {seconds:g} s of stereo at 48000 Hz; figures in MiB")
    print(f"{'input':<10} {'array':>8} {'resident':>10} {'peak after':>11} {'call adds':>10} {'LUFS':>9}")
    for kind in ("float32", "float64", "strided"):
        r = run(seconds, kind)
        added = r["peak_after"] - max(r["peak_before"], r["resident"])
        print(f"{kind:<10} {r['array'] / 1024:8.1f} {r['resident'] / 1024:10.1f} {r['peak_after'] / 1024:11.1f} "
              f"{max(added, 0) / 1024:10.1f} {r['lufs']:9.3f}")


if __name__ == "__main__":
    main()
