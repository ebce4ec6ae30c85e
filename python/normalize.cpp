// normalize(): the samples gained to a target loudness under a true-peak
// ceiling, by gain alone or with the true-peak limiter. The measurement, the
// gain, its check and the limiter's passes are the library's.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdio>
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

// Gives numbers in messages their short form: -23 prints as "-23", where std::to_string would give
// "-23.000000".
std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

void checkLevel(double value, double low, double high, const char* argument, const char* unit) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too. The limits themselves are allowed.
    if (!(value >= low && value <= high)) {
        throwOutOfRange(argument, decimal(low) + " to " + decimal(high) + " " + unit, decimal(value));
    }
}

// Allocates the result in the shape of the input, so (frames,) does not come back as (frames, 1)
// although both have one channel. The values are unset until the library writes them.
template <typename T>
py::array_t<T> outputLike(const BorrowedFrames& frames) {
    return frames.array().ndim() == 1 ? py::array_t<T>(static_cast<py::ssize_t>(frames.frames()))
                                      : py::array_t<T>({static_cast<py::ssize_t>(frames.frames()),
                                                        static_cast<py::ssize_t>(frames.channels())});
}

// Measures the whole input before any gain is chosen. Both callers run it without the interpreter
// lock, so it must not touch Python objects; its std::invalid_argument becomes a ValueError once
// the lock is held again.
ProgrammeResult measuredInput(const BorrowedFrames& frames, const ProgrammeRequest& request) {
    ProgrammeMeter programme(ChannelCount(frames.channels()), request.rate, request.options);
    programme.addFrames(frames.data(), frames.frames());
    // One look at the filter states after all frames stands in for testing each sample here. Only
    // when it fails are the samples scanned, to name the first bad frame in the message.
    if (!programme.meter().filterStatesFinite()) {
        const std::uint64_t bad = firstNonFiniteFrame(frames.data(), frames.frames(), frames.channels());
        throw std::invalid_argument("samples contain NaN or infinity at frame " + std::to_string(bad));
    }
    return programme.finish();
}

// The way by gain alone: measure, choose a gain that respects the ceiling, write the samples. T is
// the sample type of the result and need not be that of the input.
template <typename T>
NormalizedResult normalised(const BorrowedFrames& frames, const ProgrammeRequest& request, double targetLufs,
                            std::optional<double> ceiling) {
    py::array_t<T> out = outputLike<T>(frames);
    // The pointer is taken while the lock is held, because asking the array for it is Python work;
    // the block below then writes through it alone.
    T* target = out.mutable_data();
    NormalisationGain gain;
    double applied = 0.0;
    {
        py::gil_scoped_release release;
        gain = normalisationGain(measuredInput(frames, request), targetLufs, ceiling);
        // Audio that is to stay as it was gets no ceiling, so the check of the written samples has
        // no reason to lower its gain. The gain returned is the one really applied and is what the
        // caller sees.
        applied = applyGain(frames.data(), frames.frames(), ChannelCount(frames.channels()), request.rate, gain.gainDb,
                            gain.unchanged ? std::nullopt : ceiling, target);
    }
    // The check of the written samples may lower the gain a little further.
    const bool limited = gain.limited || applied != gain.gainDb;
    // The lock is back by now, as the block above has ended, so Python objects can be made. The
    // class is fetched from the module, where bindNormalize put it.
    return {py::module_::import("phonalis").attr("Normalized")(out, applied, limited, gain.unchanged)};
}

// The way with the limiter: the input is measured once here, and the library repeats gain,
// limiting and measurement from there. The options come by value because the channel roles are
// filled in below.
template <typename T>
NormalizedResult normalisedWithLimiter(const BorrowedFrames& frames, const ProgrammeRequest& request,
                                       LimitedNormalisationOptions options) {
    py::array_t<T> out = outputLike<T>(frames);
    T* target = out.mutable_data();
    LimitedNormalisation r;
    {
        py::gil_scoped_release release;
        const ProgrammeResult measured = measuredInput(frames, request);
        // The passes must weight the channels as the first measurement did, or the loudness they
        // aim at would not be comparable with it.
        options.roles = request.options.roles;
        r = normaliseWithLimiter(frames.data(), frames.frames(), ChannelCount(frames.channels()), request.rate,
                                 measured, options, target);
    }
    // A target that needs too much reduction comes back as text in the result, not as an
    // exception. It is raised here, with the lock held, and the output array is dropped.
    if (!r.refusal.empty()) {
        throw py::value_error(r.refusal + ": lower the target, raise max_reduction_db, or remix");
    }
    py::dict figures;
    // Unchanged audio has no figures of its own to report here, so both levels are NaN; a 0 would
    // read as a real level.
    figures["integrated_lufs"] = r.unchanged ? NAN : r.integratedLufs;
    figures["true_peak_dbtp"] = r.unchanged ? NAN : r.truePeakDbtp;
    figures["max_reduction_db"] = r.limiter.maxReductionDb;
    figures["seconds_above_1db"] = r.limiter.secondsAbove1Db;
    figures["passes"] = r.passes;
    return {py::module_::import("phonalis").attr("LimitedNormalized")(out, r.gainDb, r.limiter.reducedFrames > 0,
                                                                      r.unchanged, figures)};
}

// Checks the plain numbers first, so a wrong argument is reported before the samples are looked at
// or any output is allocated. The rest is shared by both ways until the limiter flag and the
// sample type choose one of four instantiations.
NormalizedResult normalize(const SamplesArg& samples, long long sampleRate, double targetLufs,
                           std::optional<double> maxTruePeak, const LayoutArg& layout, bool limiter,
                           double maxReductionDb, double lookAheadMs, double releaseMs) {
    checkLevel(targetLufs, -70.0, 0.0, "target_lufs", "LUFS");
    // None skips the check and means no ceiling. As in checkLevel, the negated form also refuses
    // NaN.
    if (maxTruePeak && !(*maxTruePeak >= -60.0 && *maxTruePeak <= 0.0)) {
        throwOutOfRange("max_true_peak", "-60 to 0 dBTP (above 0 dBTP the samples would pass full scale)",
                        decimal(*maxTruePeak));
    }
    // The limiter's settings are checked only when it is used; without it an out-of-range
    // look_ahead_ms has no effect and raises nothing.
    if (limiter) {
        if (!maxTruePeak) {
            throw py::value_error("limiter=True needs a ceiling: give max_true_peak in dBTP");
        }
        checkLevel(maxReductionDb, 0.0, 60.0, "max_reduction_db", "dB");
        checkLevel(lookAheadMs, 0.1, 50.0, "look_ahead_ms", "ms");
        checkLevel(releaseMs, 0.0, 10000.0, "release_ms", "ms");
    }
    ProgrammeRequest request = programmeRequest(sampleRate, true, false, false, 100);
    const BorrowedFrames frames(samples.value, "samples");
    // Comes after the frames because a layout has to be matched against their channel count.
    request.options.roles = layoutArgument(layout.value, frames.channels());
    if (layout.value.is_none()) {
        warnIfDefaultsLeaveOut(frames.channels());
    }
    // The result is double for the alternatives at positions 2 and 3 of the variant and float for
    // the others. This depends on the order of the alternatives, so a change there must be carried
    // over here.
    const bool wide = frames.data().index() == 2 || frames.data().index() == 3;
    if (limiter) {
        LimitedNormalisationOptions options;
        options.targetLufs = targetLufs;
        // Dereferencing needs no further test, since limiter=True without a ceiling has been
        // refused above.
        options.ceilingDbtp = *maxTruePeak;
        options.maxReductionDb = maxReductionDb;
        options.lookAheadMs = lookAheadMs;
        options.releaseMs = releaseMs;
        return wide ? normalisedWithLimiter<double>(frames, request, options)
                    : normalisedWithLimiter<float>(frames, request, options);
    }
    return wide ? normalised<double>(frames, request, targetLufs, maxTruePeak)
                : normalised<float>(frames, request, targetLufs, maxTruePeak);
}

constexpr const char* normalizeDoc = R"(
Gain samples to a target integrated loudness, never above a true-peak ceiling.

By gain alone (the default) the gain is lowered where the target would push
the true peak above the ceiling, and the target is then missed. With
limiter=True the gain reaches the target and a true-peak limiter (look-ahead,
one gain for all channels) holds the peaks at the ceiling: the samples are
gained, limited and measured, and the gain is raised by what limiting took,
up to 4 passes, until the integrated loudness is within 0.05 LU of the target.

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
    The true-peak ceiling in dBTP, -60 to 0; -1.0 by default. The true peak
    of the returned samples, measured again, is at or below it. None: no
    ceiling (not with limiter=True).
layout : str or sequence, optional
    The channel layout, as for measure().
limiter : bool
    Reach the target with the true-peak limiter instead of lowering the gain.
max_reduction_db : float
    With the limiter: the most gain reduction allowed, 0 to 60 dB (6 by
    default). A target that needs more raises ValueError with the figures:
    beyond a few decibels of limiting the programme should be remixed.
look_ahead_ms : float
    With the limiter: how long before a peak the gain starts to fall, 0.1 to
    50 ms (2 by default).
release_ms : float
    With the limiter: the time constant of the return to unity gain, 0 to
    10000 ms (100 by default).

Returns
-------
phonalis.Normalized
    A named tuple (samples, gain_db, limited, unchanged): the gained samples
    as float64 for float64 input and float32 otherwise, in the input's shape
    and C order; the gain applied in dB; whether the ceiling lowered it (with
    the limiter: whether the limiter reduced any frame); and whether the
    audio was left as it was (silence, or less than 400 ms: gain 0). With
    limiter=True a phonalis.LimitedNormalized, the same tuple with the
    figures of the result as attributes: integrated_lufs, true_peak_dbtp,
    max_reduction_db, seconds_above_1db (time with more than 1 dB of
    reduction) and passes.
)";

// What normalize(..., limiter=True) returns: Normalized, so that callers
// unpacking four fields go on working, with the limiter's figures beside.
constexpr const char* limitedNormalizedSource = R"py(
class LimitedNormalized(Normalized):
    """What normalize(..., limiter=True) returns: a Normalized (samples, gain_db, limited, unchanged) with the
    figures of the result as attributes: integrated_lufs, true_peak_dbtp, max_reduction_db, seconds_above_1db and
    passes."""

    def __new__(cls, samples, gain_db, limited, unchanged, figures=None):
        self = super().__new__(cls, samples, gain_db, limited, unchanged)
        self._figures = dict(figures or {})
        return self

    def __repr__(self):
        figures = ", ".join(f"{name}={value!r}" for name, value in self._figures.items())
        return f"LimitedNormalized(gain_db={self.gain_db!r}, limited={self.limited!r}, {figures})"

    integrated_lufs = property(lambda self: self._figures["integrated_lufs"],
                               doc="Integrated loudness of the result, LUFS (NaN when unchanged).")
    true_peak_dbtp = property(lambda self: self._figures["true_peak_dbtp"],
                              doc="True peak of the result, dBTP (NaN when unchanged).")
    max_reduction_db = property(lambda self: self._figures["max_reduction_db"],
                                doc="The largest gain reduction the limiter applied, dB.")
    seconds_above_1db = property(lambda self: self._figures["seconds_above_1db"],
                                 doc="How long the limiter reduced the gain by more than 1 dB, seconds.")
    passes = property(lambda self: self._figures["passes"],
                      doc="Passes of gain, limiting and measurement (0 when unchanged).")
)py";

}  // namespace

void bindNormalize(py::module_& m) {
    // The module name is given because namedtuple would otherwise guess it from its caller. Pickle
    // finds the class by that name and the attribute set here, so both must agree.
    m.attr("Normalized") = py::module_::import("collections").attr("namedtuple")(
        "Normalized", py::make_tuple("samples", "gain_db", "limited", "unchanged"), "module"_a = "phonalis");
    m.attr("Normalized").attr("__doc__") =
        "What normalize() returns: the gained samples, the gain in dB, whether the true-peak ceiling lowered it, "
        "and whether the audio was left unchanged (silence or less than 400 ms).";
    // These are the globals of the Python source run below: Normalized must be there when the
    // class statement names its base, and __name__ becomes the class's __module__.
    py::dict scope;
    scope["Normalized"] = m.attr("Normalized");
    scope["__name__"] = "phonalis";
    // Defines LimitedNormalized inside scope and not in the module, so the next line has to copy
    // it over.
    py::exec(limitedNormalizedSource, scope);
    m.attr("LimitedNormalized") = scope["LimitedNormalized"];
    // The first three arguments may be given by position, the rest by keyword only. The defaults
    // are repeated in normalizeDoc, so a change to one needs the same change in the text.
    defineModuleFunction<&normalize>(
        m, "normalize", py::arg("samples"),
        py::arg("sample_rate"), py::arg("target_lufs"), py::kw_only(),
        py::arg("max_true_peak") = -1.0, py::arg("layout") = py::none(),
        py::arg("limiter") = false, py::arg("max_reduction_db") = 6.0,
        py::arg("look_ahead_ms") = 2.0, py::arg("release_ms") = 100.0,
        normalizeDoc);
}

}  // namespace phonalis::python
