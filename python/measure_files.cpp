// measure_file() and measure_files(): audio files read and measured by the
// library (the reader, programme measurement and batch runner that
// phonalis-scan uses) on native threads. The calling thread waits with the
// interpreter lock released, waking to report progress and to notice Ctrl-C,
// which stops the workers between blocks.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "audio_files.hpp"
#include "bindings.hpp"
#include "channel_roles.hpp"
#include "file_results.hpp"
#include "measurement.hpp"
#include "module_functions.hpp"
#include "phonalis/audio_tracks.hpp"
#include "phonalis/batch.hpp"
#include "phonalis/file_measurement.hpp"
#include "phonalis/meter_state.hpp"
#include "programme_arguments.hpp"
#include "typed_arguments.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

// One file of a call: its result, or the error that the caller raises or reports.
struct FileJob {
    // Holds the operating system's bytes from pathBytes(). Jobs are matched to outcomes by index,
    // not by path, so a path listed twice gives two independent results.
    std::string path;
    // Empty until runJobs() stores a result. Callers look at error first and dereference this
    // without a further test when error is null, so a finished job must have one of the two set.
    std::optional<Measurement> measured;
    // Carries the failure from the run back to the calling thread, where raiseFor() or reasonOf()
    // rethrows it to learn its type.
    std::exception_ptr error;
};

// Measures every job on the library's batch runner with up to `workers`
// threads while the calling thread waits with the interpreter lock released,
// taking it to report progress(done, total) as files finish and to notice
// Ctrl-C, which stops the workers between blocks (KeyboardInterrupt once they
// have all ended). Each file keeps only its result and state, not its meter.
void runJobs(std::vector<FileJob>& jobs, const ProgrammeOptions& options, const ReaderOptions& reader,
             const LayoutChoice& layout, unsigned workers, bool decodeAhead,
             const std::function<void(std::size_t, std::size_t)>& progress) {
    // The paths are copied in job order, because the outcome callback below receives an index into
    // this vector and uses it on jobs.
    std::vector<std::string> paths;
    paths.reserve(jobs.size());
    for (const FileJob& job : jobs) {
        paths.push_back(job.path);
    }
    FileBatchOptions files;
    files.programme = options;
    files.reader = reader;
    files.decodeAhead = decodeAhead;
    BatchOptions batch;
    batch.workers = workers;
    batch.pollInterval = std::chrono::milliseconds(100);
    // Lives outside the callback so that it survives from one poll to the next; it is the count
    // last passed on, not the count of the last file.
    std::size_t reported = 0;
    // The lambdas capture by reference, which holds because measureFiles() below runs to its end
    // inside this function's scope.
    batch.poll = [&](const BatchProgress& now) {
        // The lock was released for the whole run, so it has to be taken back before any Python
        // call here; leaving the callback gives it up again.
        const py::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
            // Moves the pending Python exception into a C++ one, which needs the lock still held.
            // It then unwinds through the batch runner to the caller.
            throw py::error_already_set();
        }
        // An empty progress function (None in Python) is skipped. Files that finish between two
        // polls are reported together: going from 2 to 5 done makes a single call, progress(5,
        // total). A poll with nothing new makes no call.
        if (now.done > reported && progress) {
            progress(now.done, now.items);
        }
        reported = now.done;
    };
    // Released only once the options are built, and retaken by the destructor on return or on an
    // exception, so the callers can use Python objects straight afterwards.
    const py::gil_scoped_release release;
    // This is the library's runner, not the binding of the same name further down. The callback
    // runs without the interpreter lock, so it must not touch Python objects; it writes to jobs[i]
    // alone, and jobs must not be resized during the run.
    measureFiles(paths, files, batch, [&](std::size_t i, FileOutcome&& outcome) {
        if (outcome.measurement) {
            // The outcome is handed over as an lvalue and fileMeasurement() moves the result and
            // labels out of it, so outcome.measurement must not be read after this.
            jobs[i].measured.emplace(fileMeasurement(*outcome.measurement, jobs[i].path, layout));
        } else {
            jobs[i].error = outcome.error;
        }
    });
}

// Turns a stored exception into the text for failedMeasurement(). The pointer must not be null,
// since rethrowing a null one is undefined.
std::string reasonOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        // The text of bad_alloc's what() is left to the implementation, so a fixed wording is
        // used. This handler has to precede the one for std::exception, its base class.
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

// Builds the Python-facing measurement from the library's one and leaves f partly moved from. It
// handles plain C++ values, as runJobs() calls it without the interpreter lock.
Measurement fileMeasurement(FileMeasurement& f, const std::string& path, const LayoutChoice& layout) {
    Measurement m;
    // A layout given by the caller decides both the name and the channels left out; otherwise both
    // come from the file. The two must come from the same source, or the warning about unmeasured
    // channels would not fit the layout shown.
    if (layout.given) {
        m.layout = layoutName(layout);
        // Needs the channel count, so it stands before the move of f.result.
        m.unmeasured = unmeasuredOf(layout, f.result.channels);
    } else {
        m.layout = f.layout.name();
        m.unmeasured = f.layout.unmeasuredChannels();
    }
    m.result = std::move(f.result);
    // Labels that came with the caller's layout win over the file's own; a layout without labels
    // leaves the file's in place.
    m.labels = layout.labels.empty() ? std::move(f.labels) : layout.labels;
    m.file = path;
    // A container that is not empty is what as_dict() takes as the sign of a file, and it then
    // adds the format, reader and track keys.
    m.container = f.container;
    m.encoding = f.encoding;
    m.reader = std::string(readerName(f.reader));
    m.tracks = f.tracks;
    m.state = MeterState::fromProgramme(f.programme);
    return m;
}

namespace {

// The error of a single file as the exception the caller expects:
// phonalis.AudioFileError (an OSError with errno, strerror and filename, as
// open() raises) for a file that cannot be read, ValueError with the path in
// front of the reason for a rate, layout or sample at fault.
[[noreturn]] void raiseFor(const std::string& path, py::handle given, const std::exception_ptr& error) {
    const std::string display = py::str(py::module_::import("os").attr("fsdecode")(py::bytes(path)));
    try {
        // The handlers below translate the errors that concern the file or its content. Another
        // type, such as std::bad_alloc, passes through unchanged, and pybind11 translates that one
        // to MemoryError.
        std::rethrow_exception(error);
    } catch (const AudioFileError& e) {
        // Uses the object the caller passed, not the stored bytes, so that filename has the type
        // the caller used: a str stays a str and bytes stay bytes.
        raiseAudioFileError(e, py::module_::import("os").attr("fspath")(given));
    } catch (const NonFiniteSampleError& e) {
        throw py::value_error(display + ": " + e.what());
    } catch (const std::invalid_argument& e) {
        throw py::value_error(display + ": " + e.what());
    }
}

// Adds the channel roles of the layout to the options shared with the other measuring functions.
// Both bindings below go through here, so they measure alike.
ProgrammeOptions fileOptions(const LayoutChoice& layout, bool truePeak, bool histogram, bool curves,
                             long long curveHopMs) {
    ProgrammeOptions options = programmeOptions(truePeak, histogram, curves, curveHopMs);
    options.roles = layout.roles;
    return options;
}

Measurement measureFile(const PathArg& path, const LayoutArg& layout, const std::string& reader,
                        std::optional<long long> track, const TracksArg& tracks, bool truePeak, bool histogram,
                        bool curves, long long curveHopMs, std::optional<bool> decodeAhead) {
    // The reader, layout and measurement arguments are turned into options before the path is
    // touched, so a mistake in them raises before the file is opened.
    const ReaderOptions readerOptions = readerArguments(reader, track, tracks.value);
    const LayoutChoice choice = layoutChoice(layout.value, -1);
    const ProgrammeOptions options = fileOptions(choice, truePeak, histogram, curves, curveHopMs);
    std::vector<FileJob> jobs(1);
    jobs[0].path = pathBytes(path.value);
    // One worker and an empty progress function: the calling thread still polls for signals. An
    // explicit True or False for decode_ahead wins over decodeAheadPays().
    runJobs(jobs, options, readerOptions, choice, 1, decodeAhead.value_or(decodeAheadPays(1)), {});
    // Must come before measured is dereferenced, which is empty for a failed job. raiseFor() does
    // not return.
    if (jobs[0].error) {
        raiseFor(jobs[0].path, path.value, jobs[0].error);
    }
    Measurement m = std::move(*jobs[0].measured);
    // With a layout given by the caller, the channels it leaves out are the caller's choice, so
    // they stay in the result without a warning.
    if (!m.unmeasured.empty() && !choice.given) {
        warnUnmeasured(m.unmeasured, m.result.channels);
    }
    return m;
}

std::tuple<std::vector<Measurement>, std::optional<Measurement>> measureFiles(
    const PathsArg& paths, const LayoutArg& layout, const std::string& reader, std::optional<long long> track,
    const TracksArg& tracks, bool truePeak, bool histogram, bool curves, long long curveHopMs,
    std::optional<long long> workers, bool album, const std::function<void(std::size_t, std::size_t)>& progress,
    std::optional<bool> decodeAhead) {
    const ReaderOptions readerOptions = readerArguments(reader, track, tracks.value);
    const LayoutChoice choice = layoutChoice(layout.value, -1);
    const ProgrammeOptions options = fileOptions(choice, truePeak, histogram, curves, curveHopMs);
    std::vector<FileJob> jobs;
    // Accepts any iterable, generators included. The list is completed before a file is read, so a
    // bad path raises without work having been done.
    for (py::handle path : py::iter(paths.value)) {
        // The right side of an assignment is evaluated first, so jobs.size() is still the
        // zero-based index of this path: the first one is named paths[0] in an error.
        jobs.emplace_back().path = pathBytes(path, " in paths[" + std::to_string(jobs.size()) + "]");
    }
    if (workers && *workers < 1) {
        throwOutOfRange("workers", "1 or more (None: one per core)", std::to_string(*workers));
    }
    // hardware_concurrency() may return 0 when the count is unknown; the maximum turns that into
    // one core.
    const long long cores = std::max(1u, std::thread::hardware_concurrency());
    // No more threads than files, and at least one: 8 cores and 3 paths give 3, workers=64 with 10
    // paths gives 10, and an empty list gives 1. Taking the minimum before the cast keeps a huge
    // workers value from being cut short by the narrower type.
    const auto threads = static_cast<unsigned>(
        std::min<long long>(workers.value_or(cores), std::max<long long>(1, static_cast<long long>(jobs.size()))));
    runJobs(jobs, options, readerOptions, choice, threads, decodeAhead.value_or(decodeAheadPays(threads)), progress);

    std::vector<Measurement> results;
    for (FileJob& job : jobs) {
        // Reads the jobs in input order, whatever order they finished in. A failure becomes a
        // result with its reason instead of an exception, so one bad file does not lose the
        // others.
        results.push_back(job.error ? failedMeasurement(job.path, reasonOf(job.error)) : std::move(*job.measured));
    }
    // One warning for the call, with the channels of the first file it concerns.
    const Measurement* leftOut = nullptr;
    std::size_t leavingOut = 0;
    for (const Measurement& r : results) {
        if (!r.unmeasured.empty()) {
            // Keeps the first match and ignores later ones. The pointer stays valid because
            // results does not grow after this loop.
            leftOut = leftOut != nullptr ? leftOut : &r;
            ++leavingOut;
        }
    }
    if (leftOut != nullptr && !choice.given) {
        // The prefix appears when several files are concerned: 3 of 10 gives "3 of 10 files: ",
        // while a single one gives no prefix.
        warnUnmeasured(leftOut->unmeasured, leftOut->result.channels,
                       leavingOut == 1 ? std::string()
                                       : std::to_string(leavingOut) + " of " + std::to_string(results.size()) +
                                             " files: ");
    }
    std::optional<Measurement> pooled;
    // Two parallel lists of pointers into results: the same index means the same file in both, and
    // results must stay where it is until the album is built.
    std::vector<const ProgrammeResult*> measured;
    std::vector<const MeterState*> states;
    for (const Measurement& r : results) {
        // failedMeasurement() sets no state, so its presence tells a measured file from a failed
        // one.
        if (r.state) {
            measured.push_back(&r.result);
            states.push_back(&*r.state);
        }
    }
    if (album && !measured.empty()) {
        pooled.emplace();
        // Pools the files' states, as the files' own figures alone do not suffice for a pooled
        // loudness.
        pooled->result = ProgrammeMeter::combined(measured, states);
        // A count above zero is what marks a measurement as an album for as_dict() and the files
        // attribute. Failed files are not counted.
        pooled->files = static_cast<int>(measured.size());
        pooled->state = mergeStates(states);
    }
    // Moving results comes last, since the pointers used for the album refer to its elements.
    return {std::move(results), std::move(pooled)};
}

constexpr const char* measureFileDoc = R"(
Measure an audio file: the figures of measure() for everything libsndfile
reads (WAV, FLAC, Ogg, AIFF, MP3, ...) and, through GStreamer, MP4, M4A, MOV,
MXF, Matroska, WebM, MPEG-TS and ADTS files, read in blocks, so memory stays
flat for files of any length. The same readers and measurement as
phonalis-scan, so both give the same numbers for the same file.

Parameters
----------
path : str, bytes or os.PathLike
    The file; "-" reads standard input. Pipes, FIFOs and standard input are
    read as they arrive.
layout : str or sequence, optional
    The channel layout, as for measure(); by default the file's own, by its
    container: a WAV channel mask (without one the WAVE default for the
    count), a CAF or AIFF channel layout, FLAC's order or its channel-mask
    comment, the Vorbis order of Ogg Vorbis and Opus; where the container
    defines no order for the count, every channel at weight 1.0 (labels "-");
    for a file read through GStreamer, the channel positions its decoder
    gives, else mono, stereo or no known position.
reader : str
    "auto" (the default: libsndfile for every file it reads, GStreamer for
    the others), "libsndfile" or "gstreamer".
track : int, optional
    The audio track to measure, numbered from 1 in the file's own order
    (audio_tracks() lists them); by default the first.
tracks : sequence of int or str, optional
    Several tracks measured as one programme, their channels in the order
    given ([1, 2, 3, 4, 5, 6] or "1-6"; with layout="5.1" for an MXF
    deliverable of six mono tracks); tracks of different rates or lengths
    are an error naming them. Not with track.
true_peak, histogram, curves, curve_hop_ms
    As for measure().
decode_ahead : bool or None
    Decode on a thread of its own, a few blocks ahead of the measurement, so
    that decoding and measuring overlap, as phonalis-scan does; the figures
    are the same. None: when the machine has a core to spare for it.

Returns
-------
phonalis.Measurement
    With file, container, codec (also as encoding), reader ("libsndfile" or
    "gstreamer"), tracks and the layout measured with set.

Raises
------
phonalis.AudioFileError
    An OSError as open() raises one: the file cannot be read, or holds no
    frames. errno is the cause (errno.ENOENT, EACCES, EISDIR, ...; EINVAL
    for a file neither libsndfile nor GStreamer reads as audio), strerror
    the reason ("no such file", "permission denied", "not an audio file
    libsndfile or GStreamer can read", "no decoder for E-AC-3 in this
    installation", "track 3 does not exist: the file has 2 audio tracks",
    ...) and filename the path as given.
ValueError
    A path holding a NUL byte ("embedded null byte", as open() says), an
    unknown reader, a track number below 1, track and tracks both given, a
    sample rate at which the K-weighting filter is unstable, a layout that
    does not fit, or a NaN or infinite sample (its time is named).
KeyboardInterrupt
    Ctrl-C stops the measurement within a second, also while a pipe or FIFO
    sends nothing.
)";

constexpr const char* measureFilesDoc = R"(
Measure many audio files on native threads, and optionally their album.

Takes the arguments of measure_file() for every file, and

workers : int or None
    Number of threads (None: one per core); each file is read and measured
    on one of them, with decode_ahead on a second thread beside it (by
    default when the workers take at most half of the cores).
album : bool
    Also measure all the files that could be measured as one programme:
    loudness and range pooled over all their blocks (not an average of the
    files), maxima and peaks the largest of any, duration summed.
progress : callable, optional
    Called as progress(done, total) on the calling thread as files finish.

Returns
-------
(list of phonalis.Measurement, phonalis.Measurement or None)
    One result per path, in input order, each equal to what measure_file()
    gives; a file that cannot be measured is reported in its result (error
    set, figures NaN) and the others are measured all the same. Then the
    album (files counts the files it pools), or None when album is False or no
    file could be measured.
)";

}  // namespace

// pybind11 pairs the py::arg entries with the C++ parameters by position, not by name, so the
// order here must follow the function's signature. Everything after kw_only() must be named by the
// caller, which leaves Python callers unaffected by a reordering of those.
void bindMeasureFiles(py::module_& m) {
    defineModuleFunction<&measureFile>(
        m, "measure_file", py::arg("path"), py::kw_only(),
        py::arg("layout") = py::none(), py::arg("reader") = "auto", py::arg("track") = py::none(),
        py::arg("tracks") = py::none(), py::arg("true_peak") = true, py::arg("histogram") = false,
        py::arg("curves") = false, py::arg("curve_hop_ms") = 100, py::arg("decode_ahead") = py::none(),
        measureFileDoc);
    // Here workers, album and progress stand before decode_ahead, as in the signature of
    // measureFiles(). The None defaults arrive as empty optionals or an empty function.
    defineModuleFunction<&measureFiles>(
        m, "measure_files", py::arg("paths"), py::kw_only(),
        py::arg("layout") = py::none(), py::arg("reader") = "auto", py::arg("track") = py::none(),
        py::arg("tracks") = py::none(), py::arg("true_peak") = true, py::arg("histogram") = false,
        py::arg("curves") = false, py::arg("curve_hop_ms") = 100, py::arg("workers") = py::none(),
        py::arg("album") = true, py::arg("progress") = py::none(), py::arg("decode_ahead") = py::none(),
        measureFilesDoc);
}

}  // namespace phonalis::python
