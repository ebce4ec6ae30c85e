// normalize_file(): the normalised copy of an audio file written by the
// library's writeNormalisedCopy (the scanner's --normalize-to), then
// measured as measure_file() measures; undone by Ctrl-C.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "arguments.hpp"
#include "audio_files.hpp"
#include "bindings.hpp"
#include "cancellable.hpp"
#include "channel_roles.hpp"
#include "file_results.hpp"
#include "measurement.hpp"
#include "module_functions.hpp"
#include "phonalis/file_measurement.hpp"
#include "phonalis/normalised_copy.hpp"
#include "preset_arguments.hpp"
#include "typed_arguments.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

// Decoded audio kept in memory for the copy, at most, in the file's own
// sample width; a longer file is decoded again (as phonalis-scan's
// --copy-memory default).
constexpr std::size_t keptBytes = std::size_t{2048} << 20;

// Writes limits and rejected values for error messages. %g drops trailing zeros and keeps six
// significant digits, so -70.0 reads "-70" and 0.1 reads "0.1"; no %g result comes near the 32
// characters of the buffer.
std::string decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

// Both ends are allowed. The test is written as the negation of being inside the range so that
// NaN, for which every comparison is false, is refused; testing value < low || value > high would
// let it through.
void checkLevel(double value, double low, double high, const char* argument, const char* unit) {
    if (!(value >= low && value <= high)) {
        throwOutOfRange(argument, decimal(low) + " to " + decimal(high) + " " + unit, decimal(value));
    }
}

// The target: target_lufs, else the preset's (the middle of its range for a range).
double targetOf(std::optional<double> targetLufs, const Preset* preset) {
    // An explicit target wins even when the preset has one of its own; the preset can then still
    // lower the ceiling.
    if (targetLufs) {
        return *targetLufs;
    }
    if (preset != nullptr && preset->target) {
        return *preset->target;
    }
    // Both bounds are needed to have a middle: -24 and -22 give -23. A preset with only a maximum
    // falls through to the error, as no single level follows from it.
    if (preset != nullptr && preset->minIntegrated && preset->maxIntegrated) {
        return (*preset->minIntegrated + *preset->maxIntegrated) / 2.0;
    }
    // The null test comes first because the second message reads the preset's name.
    throw py::value_error(preset == nullptr ? "give target_lufs or a preset with a target"
                                            : "preset " + preset->name + " has no target: give target_lufs");
}

// A copy never replaces its input: the same file by device and inode (also
// through links or another spelling of the path).
void refuseInput(const std::string& src, const std::string& dst) {
    // Both calls must succeed for the comparison to count. A dst that does not exist yet fails its
    // stat and is accepted; an src that cannot be found is also let through, for the measurement
    // to report.
    struct stat in {};
    struct stat out {};
    if (stat(src.c_str(), &in) == 0 && stat(dst.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
        throw py::value_error("dst is the input file itself: a normalised copy never replaces its input");
    }
}

// What the work hands back to normalizeFile once it has finished. The copy's measurement is
// optional because it is filled last, after the file has been written.
struct Written {
    std::optional<FileMeasurement> copy;
    CopyFigures figures;
    std::string warning;  // written, but its folder could not be flushed
};

// Arguments are checked first, before audio is decoded or anything written. The work then measures
// src, writes dst from those figures and measures dst. Errors become Python exceptions and the
// warning is issued only after runCancellable has returned.
Measurement normalizeFile(const PathArg& src, const PathArg& dst, std::optional<double> targetLufs,
                         const py::object& preset, std::optional<double> maxTruePeak, bool limiter,
                         double maxReductionDb, double lookAheadMs, double releaseMs, const LayoutArg& layout,
                         const std::string& reader, std::optional<long long> track, const TracksArg& tracks,
                         const std::string& copyFormat) {
    // Must live as long as chosen: for a preset given by name, presetArgument copies the built-in
    // one in here and returns a reference to that copy.
    std::optional<Preset> holder;
    const Preset* chosen = preset.is_none() ? nullptr : &presetArgument(preset, holder);
    if (targetLufs) {
        checkLevel(*targetLufs, -70.0, 0.0, "target_lufs", "LUFS");
    }
    const double target = targetOf(targetLufs, chosen);
    // The Python default is -1.0, so this is reached when None is passed explicitly.
    if (!maxTruePeak) {
        throw py::value_error("a normalised copy needs a ceiling: give max_true_peak in dBTP");
    }
    // Negated like checkLevel, so NaN is refused too; written out here because the message also
    // gives the reason for the upper limit.
    if (!(*maxTruePeak >= -60.0 && *maxTruePeak <= 0.0)) {
        throwOutOfRange("max_true_peak", "-60 to 0 dBTP (above 0 dBTP the samples would pass full scale)",
                        decimal(*maxTruePeak));
    }
    // The preset's ceiling where it is the lower, so that the copy passes it.
    const double ceiling =
        chosen != nullptr && chosen->maxTruePeak && *chosen->maxTruePeak < *maxTruePeak ? *chosen->maxTruePeak
                                                                                         : *maxTruePeak;
    // The three settings matter only to the limiter, so without it an odd value is no error,
    // although it is still copied into the options below.
    if (limiter) {
        checkLevel(maxReductionDb, 0.0, 60.0, "max_reduction_db", "dB");
        checkLevel(lookAheadMs, 0.1, 50.0, "look_ahead_ms", "ms");
        checkLevel(releaseMs, 0.0, 10000.0, "release_ms", "ms");
    }
    // The comparison is exact, so "WAV" is refused. Once past this check, anything that is not
    // "wav" can be taken as FLAC when the options are filled.
    if (copyFormat != "flac" && copyFormat != "wav") {
        throw py::value_error("copy_format must be \"flac\" or \"wav\", not \"" + copyFormat + "\"");
    }
    const ReaderOptions readerOptions = readerArguments(reader, track, tracks.value);
    // One choice serves the measurement of the input, the copy, the measurement of the copy and
    // the final result, so the channel roles agree throughout.
    const LayoutChoice choice = layoutChoice(layout.value, -1);
    const std::string input = pathBytes(src.value);
    const std::string output = pathBytes(dst.value);
    refuseInput(input, output);

    // Filled in two stages: what the arguments settle here, and what depends on the measured input
    // (figures, reader, layout, samples) inside the work.
    CopyOptions options;
    options.targetLufs = target;
    // The lower of the two ceilings: a preset at -2 dBTP with max_true_peak -1 gives -2, while a
    // preset at -1 with max_true_peak -3 gives -3.
    options.ceilingDbtp = ceiling;
    options.limiter = limiter;
    options.maxReductionDb = maxReductionDb;
    options.lookAheadMs = lookAheadMs;
    options.releaseMs = releaseMs;
    options.roles = choice.roles;
    options.containerFormat = copyFormat == "wav" ? CopyFormat::Wav : CopyFormat::Flac;
    Written written;
    // The one cancel flag goes to both measurements and to the writer, so a stop can be noticed in
    // whichever step is running. Locals are captured by reference, and written carries the results
    // out.
    const auto work = [&](const std::atomic<bool>& cancel) {
        ProgrammeOptions measuring;
        measuring.roles = choice.roles;
        // The options will hold pointers to this vector, to measured and to cancel, so they are
        // complete only inside this lambda and must not be used for writing after it returns.
        std::vector<SampleBlock> kept;
        std::size_t bytes = 0;
        bool keeping = true;
        FileMeasurementHooks hooks;
        hooks.stop = &cancel;
        hooks.reader = readerOptions;
        // Takes a copy of each block as the measurement decodes it, so that the writer need not
        // decode the file a second time.
        hooks.decoded = [&](const SampleBlock& block) {
            if (!keeping) {
                return;
            }
            // The samples are a variant over element types, so the size depends on the type held:
            // 96000 values of 2 bytes add 192000. An empty block adds 0, since sizeof does not
            // evaluate v[0].
            bytes += std::visit([](const auto& v) { return v.size() * sizeof(v[0]); }, block.samples);
            // All or nothing: a part of the file would be of no use as the whole, so the blocks
            // gathered so far are released and later ones ignored. A file of exactly 2147483648
            // bytes is still kept.
            if (bytes > keptBytes) {
                kept = {};
                keeping = false;
                return;
            }
            kept.push_back(block);
        };
        FileMeasurement measured = measureAudioFile(input, measuring, hooks);
        options.measured = &measured.result;
        // The reader and tracks come from the measurement rather than from the arguments, so that
        // the copy is made from the same audio that was measured.
        options.reader = ReaderOptions{measured.reader, measured.tracks, nullptr};
        // A layout given by the caller takes precedence over the one the measurement found.
        options.layout = choice.layout ? *choice.layout : measured.layout;
        // Passed even when it was emptied for size.
        options.samples = &kept;
        options.cancel = &cancel;
        const NormalisedCopy copy = writeNormalisedCopy(input, output, options);
        // Filled by position, so the order must match the members of CopyFigures; swapping two dB
        // figures could compile and report the wrong one.
        written.figures = CopyFigures{copy.gainDb,
                                      copy.wantedDb,
                                      copy.limited,
                                      copy.limiter,
                                      copy.limiterStatistics.maxReductionDb,
                                      copy.limiterStatistics.secondsAbove1Db,
                                      copy.passes};
        // Only stored here; the Python warning is raised after the work has ended.
        written.warning = copy.warning;
        ProgrammeOptions again;
        again.roles = choice.roles;
        // Measures the file as written, so the returned figures include the rounding of its sample
        // format. No decoded hook is given, as nothing needs these samples afterwards.
        written.copy.emplace(measureAudioFile(output, again, &cancel));
    };
    try {
        runCancellable(work);
    } catch (const AudioFileError& e) {
        // fspath unwraps a PathLike and leaves str or bytes as they are, so the exception carries
        // the path in the form the caller used.
        raiseAudioFileError(e, py::module_::import("os").attr("fspath")(src.value));
    } catch (const LimitingRefused& e) {
        throw py::value_error(std::string(e.what()) + ": lower the target, raise max_reduction_db, or remix");
    } catch (const NonFiniteSampleError& e) {
        const py::str name = py::module_::import("os").attr("fsdecode")(py::bytes(input));
        throw py::value_error(name.cast<std::string>() + ": " + e.what());
    }
    // PyErr_WarnEx returns non-zero when the caller's filters turn warnings into errors. The
    // Python error is then already set and has to be passed on, even though dst has been written.
    if (!written.warning.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, written.warning.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
    // The optional is filled by the last step of the work, so it holds a value once the work has
    // run to its end.
    Measurement m = fileMeasurement(*written.copy, output, choice);
    m.normalization = written.figures;
    return m;
}

// The defaults stated here repeat those in bindNormalizeFile, and the ranges repeat the checks in
// normalizeFile; change them together.
constexpr const char* normalizeFileDoc = R"doc(
Write a normalised copy of an audio file, as phonalis-scan --normalize-to
with --output-dir does, and measure it.

The copy is gained to the target integrated loudness with its true peak at
or below the ceiling: by gain alone (lowered where the target would push the
true peak above the ceiling, and the target then missed), or with
limiter=True through the true-peak limiter (the gain found in passes of
limiting and measuring, as normalize(..., limiter=True) finds it, and the
copy written once). A file libsndfile reads is copied in its own format,
sample format and channel layout (a WAV channel mask, whatever mask it is);
a file read through GStreamer (MP4, MXF, ...) as 24-bit FLAC or WAV with the
layout measured. Integer formats are rounded to the nearest value they hold.
The copy is written to a temporary beside dst, measured again from the file
(the gain lowered by any excess its rounding puts above the ceiling, and
encoded again), checked against its input (format, rate, channels, layout,
frames, header), flushed and renamed onto dst, replacing a file there. Ctrl-C
undoes the write (no temporary is left, dst is as it was) and raises
KeyboardInterrupt. The samples decoded for the measurement are kept for the
copy up to 2 GiB; a longer file is decoded again.

Parameters
----------
src : str, bytes or os.PathLike
    The input file, measured as measure_file() measures it.
dst : str, bytes or os.PathLike
    The copy's path; never src itself (compared by device and inode).
target_lufs : float, optional
    The integrated loudness to reach, -70 to 0 LUFS; by default the preset's
    target (the middle of its range for a range).
preset : phonalis.Preset or str, optional
    A preset (or a built-in preset's name) giving the target, and the
    ceiling where its true-peak limit is below max_true_peak.
max_true_peak : float
    The true-peak ceiling in dBTP, -60 to 0 (-1.0 by default).
limiter : bool
    Reach the target through the true-peak limiter instead of lowering the gain.
max_reduction_db : float
    With the limiter: the most gain reduction allowed, 0 to 60 dB (6 by
    default); a target that needs more raises ValueError with the figures.
look_ahead_ms, release_ms : float
    With the limiter: as for normalize().
layout, reader, track, tracks
    As for measure_file(): how the input is read and measured (and the copy
    measured).
copy_format : str
    "flac" (the default) or "wav": the copy of a file read through GStreamer.

Returns
-------
phonalis.Measurement
    The copy, measured from the file written, as measure_file(dst) measures
    it; its normalization (phonalis.Normalization) holds the gain applied,
    the gain to the target, whether the ceiling lowered it, and with the
    limiter the most gain reduction, the seconds above 1 dB of reduction and
    the passes of the gain search.

Raises
------
phonalis.AudioFileError
    src cannot be read.
ValueError
    An argument out of range, no target, dst the input itself, a target the
    limiter would reach only with more than max_reduction_db of limiting
    ("reaching -16.0 LUFS under -1.0 dBTP needs at least 7.4 dB of limiting,
    more than the 6.0 dB allowed: ..."), a NaN or infinite sample.
RuntimeError
    The copy cannot be written, with the reason (a header that does not
    describe the input, a layout the format cannot carry, a full disk, a
    check that fails); dst is then as it was.
KeyboardInterrupt
    Ctrl-C, within a block; the write is undone.
)doc";

}  // namespace

void bindNormalizeFile(py::module_& m) {
    // Names are matched to the parameters of normalizeFile by position, so both lists must keep
    // the same order. src, dst and target_lufs may be given positionally; everything after kw_only
    // must be named, which lets those options be reordered without breaking callers.
    defineModuleFunction<&normalizeFile>(
        m, "normalize_file", py::arg("src"), py::arg("dst"),
        py::arg("target_lufs") = py::none(), py::kw_only(), py::arg("preset") = py::none(),
        py::arg("max_true_peak") = -1.0, py::arg("limiter") = false,
        py::arg("max_reduction_db") = 6.0, py::arg("look_ahead_ms") = 2.0,
        py::arg("release_ms") = 100.0, py::arg("layout") = py::none(), py::arg("reader") = "auto",
        py::arg("track") = py::none(), py::arg("tracks") = py::none(),
        py::arg("copy_format") = "flac", normalizeFileDoc);
}

}  // namespace phonalis::python
