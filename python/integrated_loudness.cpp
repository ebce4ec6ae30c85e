// integrated_loudness(samples, sample_rate): the integrated loudness of a
// whole recording in one call. It converts, checks and calls the meter; no
// signal processing happens here.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bindings.hpp"
#include "channel_roles.hpp"
#include "module_functions.hpp"
#include "phonalis/k_filter.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/sample_check.hpp"
#include "phonalis/types.hpp"
#include "sample_arrays.hpp"

namespace py = pybind11;

namespace {

constexpr const char* integratedLoudnessDoc =
    "\n"
    "Compute EBU\u2011R128 integrated loudness (LUFS).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "samples: numpy.ndarray float32\n"
    "    Mono 1D array (n_samples) or\n"
    "    interleaved 2D array (n_samples, n_channels).\n"
    "sample_rate: int\n"
    "    Sample rate in hertz.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    Integrated loudness in LUFS.\n"
    "\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    If the audio is too short (<400 ms), has too many channels (>64), or the sample_rate is outside the "
    "supported range (16-2822400 Hz).\n";

// Integration into a histogram, nothing else: Mode::Global | Mode::Histogram.
constexpr phonalis::Mode integratedMode = phonalis::Mode::Global | phonalis::Mode::Histogram;
static_assert(static_cast<unsigned>(integratedMode) == 0x45);

constexpr double minimumSeconds = 0.4;

// A double as C printf "%f" writes it (six decimals).
std::string formatFixed(double value) {
    const int length = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", value);
    return text;
}

double integratedLoudness(const phonalis::python::InterleavedSamples& samples, int sampleRate) {
    const py::buffer_info info = samples.array.request();
    if (info.ndim != 1 && info.ndim != 2) {
        throw std::runtime_error("samples must be 1D (mono) or 2D (samples, channels)");
    }
    const py::ssize_t frames = info.shape[0];
    const py::ssize_t columns = info.ndim == 1 ? 1 : info.shape[1];

    const double seconds = static_cast<double>(frames) / static_cast<double>(sampleRate);
    if (seconds < minimumSeconds) {
        throw py::value_error("audio too short: need at least " + formatFixed(minimumSeconds * 1000.0) +
                              " ms, got " + formatFixed(seconds * 1000.0) + " ms");
    }

    const phonalis::SampleRate rate(static_cast<long>(sampleRate));
    // The whole dimension is checked before it is narrowed to int, so that a
    // count such as 2^32 + 2 is rejected rather than read as 2.
    const phonalis::BoundNaturalInteger<py::ssize_t, phonalis::minChannelCount, phonalis::maxChannelCount> fullChannels(
        columns);
    const phonalis::ChannelCount channels(static_cast<int>(fullChannels.value()));
    // std::invalid_argument, which becomes ValueError.
    phonalis::requireStableKWeighting(rate.value());
    // The default roles measure six channels at most: more are left out, with a word.
    phonalis::python::warnIfDefaultsLeaveOut(channels.value());

    phonalis::Meter meter(channels, rate, integratedMode);
    const phonalis::FrameData data = samples.frames(info.ptr);
    meter.addFrames(data, static_cast<std::uint64_t>(frames));
    if (!meter.filterStatesFinite()) {
        const std::uint64_t first =
            phonalis::firstNonFiniteFrame(data, static_cast<std::uint64_t>(frames), channels.value());
        throw py::value_error("samples contain NaN or infinity at frame " + std::to_string(first));
    }
    return meter.loudnessGlobal();
}

}  // namespace

namespace phonalis::python {

void bindIntegratedLoudness(py::module_& m) {
    defineModuleFunction<&integratedLoudness>(m, "integrated_loudness", py::arg("samples"), py::arg("sample_rate"),
                                              integratedLoudnessDoc);
}

}  // namespace phonalis::python
