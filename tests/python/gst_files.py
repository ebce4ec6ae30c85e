"""Test files in containers libsndfile does not read, made with GStreamer's own encoders and muxers
(gst-launch-1.0) from WAV files that soundfile writes; a test is skipped, with the reason, when
gst-launch-1.0 or an element is missing."""

import shutil
import subprocess

import numpy as np
import pytest

GST_LAUNCH = shutil.which("gst-launch-1.0")
GST_INSPECT = shutil.which("gst-inspect-1.0")
RATE = 48000


def require(*elements):
    """Skips the calling test unless gst-launch-1.0 and every element are installed."""
    if GST_LAUNCH is None or GST_INSPECT is None:
        pytest.skip("gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools)")
    missing = [e for e in elements if subprocess.run([GST_INSPECT, "--exists", e]).returncode != 0]
    if missing:
        pytest.skip("GStreamer elements not installed: " + " ".join(missing))


def launch(pipeline):
    """Runs a gst-launch-1.0 pipeline description to its end; its words are split at spaces, as a shell
    would give them (quoted values stay quoted for gst-launch, so paths must hold no space)."""
    run = subprocess.run([GST_LAUNCH, "-q", *pipeline.split()], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, f"{pipeline}\n{run.stdout}{run.stderr}"


def programme(seconds, channels, seed, levels=(0.1, 0.08, 0.06, 0.02, 0.12, 0.05)):
    """Noise below 15 kHz (a short moving average) whose level steps every 500 ms, a level per channel."""
    rng = np.random.default_rng(seed)
    frames = int(seconds * RATE)
    noise = rng.standard_normal((frames + 3, channels))
    smooth = (noise[:-3] + noise[1:-2] + noise[2:-1] + noise[3:]) / 2
    steps = 10 ** (np.repeat(rng.uniform(-12, 0, size=int(seconds * 2) + 1), RATE // 2)[:frames] / 20)
    return (smooth * steps[:, None] * np.array(levels[:channels])).clip(-1, 1)


def wav(sf, path, channels, seed=1, seconds=4.0, subtype="PCM_16"):
    sf.write(str(path), programme(seconds, channels, seed), RATE, subtype=subtype)
    return path


def m4a(source, path):
    """AAC in MP4 (voaacenc, mp4mux) from a WAV file."""
    require("voaacenc", "mp4mux", "faad")
    launch(f'filesrc location="{source}" ! wavparse ! audioconvert ! voaacenc ! mp4mux ! filesink location="{path}"')
    return path


def mono_tracks_mxf(source, path, channels=6):
    """Each channel of a WAV file as a mono PCM track of an MXF file, in the channels' order (mxfmux writes
    its last pad's track first)."""
    require("mxfmux", "deinterleave", "wavparse")
    description = f'filesrc location="{source}" ! wavparse ! deinterleave name=d mxfmux name=mux ! ' \
                  f'filesink location="{path}"'
    for pad in range(channels):
        description += f" d.src_{channels - 1 - pad} ! queue ! mux.bwf_audio_sink_{pad}"
    launch(description)
    return path
