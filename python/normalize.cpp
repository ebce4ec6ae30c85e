// normalize(): the samples gained to a target loudness under a true-peak
// ceiling. The measurement, the gain and its check are the library's.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <optional>
#include <string>

#include "arguments.hpp"
#include "bindings.hpp"
#include "channel_roles.hpp"
#include "module_functions.hpp"
#include "phonalis/normalisation.hpp"
#include "phonalis/programme.hpp"
#include "phonalis/sample_check.hpp"
#include "programme_arguments.hpp"
#include "sample_arrays.hpp"
#include "typed_arguments.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace phonalis::python {

namespace {

std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

void checkLevel(double value, double low, double high, const char* argument, const char* unit) {
    if (!(value >= low && value <= high)) {
        throwOutOfRange(argument, decimal(low) + " to " + decimal(high) + " " + unit, decimal(value));
    }
}

template <typename T>
NormalizedResult normalised(const BorrowedFrames& frames, const ProgrammeRequest& request, double targetLufs,
                      std::optional<double> ceiling) {
    py::array_t<T> out = frames.array().ndim() == 1
                             ? py::array_t<T>(static_cast<py::ssize_t>(frames.frames()))
                             : py::array_t<T>({static_cast<py::ssize_t>(frames.frames()),
                                               static_cast<py::ssize_t>(frames.channels())});
    T* target = out.mutable_data();
    NormalisationGain gain;
    double applied = 0.0;
    {
        py::gil_scoped_release release;
        const ChannelCount channels(frames.channels());
        ProgrammeMeter programme(channels, request.rate, request.options);
        programme.addFrames(frames.data(), frames.frames());
        if (!programme.meter().filterStatesFinite()) {
            const std::uint64_t bad = firstNonFiniteFrame(frames.data(), frames.frames(), frames.channels());
            throw std::invalid_argument("samples contain NaN or infinity at frame " + std::to_string(bad));
        }
        gain = normalisationGain(programme.finish(), targetLufs, ceiling);
        applied = applyGain(frames.data(), frames.frames(), channels, request.rate, gain.gainDb,
                            gain.unchanged ? std::nullopt : ceiling, target);
    }
    // The check of the written samples may lower the gain a little further.
    const bool limited = gain.limited || applied != gain.gainDb;
    return {py::module_::import("phonalis").attr("Normalized")(out, applied, limited, gain.unchanged)};
}

NormalizedResult normalize(const SamplesArg& samples, long long sampleRate, double targetLufs,
                           std::optional<double> maxTruePeak, const LayoutArg& layout) {
    checkLevel(targetLufs, -70.0, 0.0, "target_lufs", "LUFS");
    if (maxTruePeak) {
        checkLevel(*maxTruePeak, -60.0, 6.0, "max_true_peak", "dBTP");
    }
    ProgrammeRequest request = programmeRequest(sampleRate, true, false, false, 100);
    const BorrowedFrames frames(samples.value, "samples");
    request.options.roles = layoutArgument(layout.value, frames.channels());
    if (layout.value.is_none()) {
        warnIfDefaultsLeaveOut(frames.channels());
    }
    if (frames.data().index() == 2 || frames.data().index() == 3) {
        return normalised<double>(frames, request, targetLufs, maxTruePeak);
    }
    return normalised<float>(frames, request, targetLufs, maxTruePeak);
}

constexpr const char* normalizeDoc = R"(
Gain samples to a target integrated loudness, never above a true-peak ceiling.

Parameters
----------
samples : numpy.ndarray
    (frames,) or (frames, channels), as for measure(); integers are PCM with
    full scale 1.0.
sample_rate : int
    Sample rate in hertz.
target_lufs : float
    The integrated loudness to reach, -70 to 0 LUFS (-23 for EBU R 128).
max_true_peak : float or None
    The true-peak ceiling in dBTP, -60 to 6; -1.0 by default. The gain is
    lowered where the target would push the true peak above it, and the
    true peak of the returned samples, measured again, is at or below it.
    None: no ceiling.
layout : str or sequence, optional
    The channel layout, as for measure().

Returns
-------
phonalis.Normalized
    A named tuple (samples, gain_db, limited, unchanged): the gained samples
    as float64 for float64 input and float32 otherwise, in the input's shape
    and C order; the gain applied in dB; whether the ceiling lowered it; and
    whether the audio was left as it was (silence, or less than 400 ms: gain
    0).
)";

}  // namespace

void bindNormalize(py::module_& m) {
    m.attr("Normalized") = py::module_::import("collections").attr("namedtuple")(
        "Normalized", py::make_tuple("samples", "gain_db", "limited", "unchanged"), "module"_a = "phonalis");
    m.attr("Normalized").attr("__doc__") =
        "What normalize() returns: the gained samples, the gain in dB, whether the true-peak ceiling lowered it, "
        "and whether the audio was left unchanged (silence or less than 400 ms).";
    defineModuleFunction(m, "normalize",
                         py::cpp_function(&normalize, py::name("normalize"), py::scope(m), py::arg("samples"),
                                          py::arg("sample_rate"), py::arg("target_lufs"), py::kw_only(),
                                          py::arg("max_true_peak") = -1.0, py::arg("layout") = py::none(),
                                          normalizeDoc));
}

}  // namespace phonalis::python
