// measure() and measure_many(): programme measurement of arrays in memory,
// one at a time or a batch on native threads. The interpreter lock is held
// only to read the arguments and to build the results.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"
#include "channel_roles.hpp"
#include "measurement.hpp"
#include "module_functions.hpp"
#include "phonalis/batch.hpp"
#include "phonalis/channel_layout.hpp"
#include "phonalis/meter_state.hpp"
#include "phonalis/programme.hpp"
#include "programme_arguments.hpp"
#include "sample_arrays.hpp"
#include "typed_arguments.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

// One array, read and checked, ready to be measured without the interpreter.
struct PreparedArray {
    // The samples are read first, because the layout is checked against their channel count;
    // `frames` is therefore declared before the other members. A refused dtype or a layout that
    // does not fit leaves the constructor as an exception.
    PreparedArray(py::handle samples, const py::object& layout, const ProgrammeOptions& common)
        : frames(samples, "samples"), options(common) {
        const LayoutChoice choice = layoutChoice(layout, frames.channels());
        // `options` is this array's own copy of the common request, so the roles set here do not
        // reach the other arrays of a batch.
        options.roles = choice.roles;
        labels = choice.labels;
        layoutName = phonalis::python::layoutName(choice);
        unmeasured = unmeasuredOf(choice, frames.channels());
        defaultRoles = !choice.given;
    }

    BorrowedFrames frames;
    ProgrammeOptions options;
    std::vector<std::string> labels;
    std::optional<std::string> layoutName;
    std::vector<int> unmeasured;
    // True when layout= was None. It separates channels dropped by the default roles, which
    // deserve a warning, from channels the caller left out by giving a layout.
    bool defaultRoles = false;
};

// The most memory a thread keeps between calls of measure(): a 5.1
// programme at 96 kHz holds about 18 MiB.
constexpr std::size_t keptBytes = std::size_t{32} << 20;

// What the library measures of one prepared array.
ArrayProgramme programmeOf(const PreparedArray& prepared, SampleRate rate) {
    // The frames come from `prepared`, which both callers keep alive until the measurement has
    // finished.
    return {prepared.frames.data(), prepared.frames.frames(), prepared.frames.channels(), rate.value(),
            prepared.options};
}

// The measurement of one array, as the library gave it.
Measurement measurementOf(const PreparedArray& prepared, ArrayOutcome&& outcome) {
    // The outcome must hold a result and a state, as both are dereferenced unchecked; measureMany
    // therefore tests outcome.error before calling this. Both are moved out, so the outcome is
    // spent afterwards.
    Measurement m;
    m.result = std::move(*outcome.result);
    m.state = std::move(*outcome.state);
    m.labels = prepared.labels;
    m.layout = prepared.layoutName;
    m.unmeasured = prepared.unmeasured;
    return m;
}

Measurement measure(const SamplesArg& samples, long long sampleRate, const LayoutArg& layout, bool truePeak,
                    bool histogram, bool curves, long long curveHopMs) {
    // The rate and curve options are examined before the samples are touched.
    const ProgrammeRequest request = programmeRequest(sampleRate, truePeak, histogram, curves, curveHopMs);
    const PreparedArray prepared(samples.value, layout.value, request.options);
    if (prepared.defaultRoles && !prepared.unmeasured.empty()) {
        // The warning needs the interpreter lock, so it comes before the release. Where warnings
        // are errors it throws, and nothing is measured.
        warnUnmeasured(prepared.unmeasured, prepared.frames.channels());
    }
    // Declared after `prepared`, so it is destroyed first: the lock is held again by the time the
    // prepared array is torn down. Nothing from here to the return may touch a Python object.
    py::gil_scoped_release release;
    // Each thread keeps the memory of its last measurement for its next, as
    // a loop over many arrays calls measure(), unless it is large.
    thread_local ProgrammeRecycler recycler;
    // A NaN or infinite sample is an error (std::invalid_argument, a ValueError).
    ArrayOutcome outcome = measureArray(programmeOf(prepared, request.rate), recycler);
    // The limit is 32 MiB, or 33554432 bytes. The 18 MiB of the example above stay for the
    // thread's next call; a larger holding is dropped by assigning an empty recycler.
    if (recycler.heldBytes() > keptBytes) {
        recycler = ProgrammeRecycler();
    }
    return measurementOf(prepared, std::move(outcome));
}

unsigned checkedWorkers(const std::optional<long long>& workers, std::size_t jobs) {
    if (workers && *workers < 1) {
        throwOutOfRange("workers", "1 or more (None: one per core)", std::to_string(*workers));
    }
    // hardware_concurrency may return 0 when the count is unknown, which max turns into 1.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const long long wanted = workers ? *workers : cores;
    // There are no more threads than arrays, and at least one: with 3 arrays, workers=8 gives 3
    // and workers=2 gives 2; with no arrays the result is 1. The minimum is taken in long long
    // before narrowing, so workers=2^32 + 1 gives 3 here, where an early cast to unsigned would
    // have given 1.
    return static_cast<unsigned>(std::min<long long>(wanted, static_cast<long long>(std::max<std::size_t>(jobs, 1))));
}

std::string reasonOf(const std::exception& error) { return error.what(); }

// Works in three stages: read every array with the lock held, warn once, then measure without the
// lock. One array's failure becomes a Measurement with an error, while bad common arguments raise
// for the whole call.
std::vector<Measurement> measureMany(const ArraysArg& arrays, long long sampleRate, const LayoutArg& layout,
                                     bool truePeak, bool histogram, bool curves, long long curveHopMs,
                                     std::optional<long long> workers) {
    const ProgrammeRequest request = programmeRequest(sampleRate, truePeak, histogram, curves, curveHopMs);
    // `prepared` and `results` grow in step, one entry per input, so an index means the same array
    // in both. A null pointer marks an array that could not be read.
    std::vector<std::unique_ptr<PreparedArray>> prepared;
    std::vector<Measurement> results;
    // The iterator is advanced outside the try, so an exception raised by the iterable itself ends
    // the call instead of being recorded against one array.
    for (py::handle samples : py::iter(arrays.value)) {
        try {
            prepared.push_back(std::make_unique<PreparedArray>(samples, layout.value, request.options));
            // Reached only if the array was read; the slot is filled in once it has been measured.
            results.emplace_back();
        } catch (const py::error_already_set&) {
            // error_already_set derives from std::exception, so this handler has to come first.
            // The type and value errors thrown from C++ are of another class and land in the next
            // handler.
            throw;  // a Python error while reading the argument itself
        } catch (const std::exception& error) {
            prepared.push_back(nullptr);
            results.push_back(failedMeasurement("", reasonOf(error)));
        }
    }
    // The number of arrays is known only after the loop, as the iterable may not tell its length
    // beforehand. Unreadable arrays count towards it too.
    const unsigned threads = checkedWorkers(workers, prepared.size());
    // One warning for the batch, with the channels of the first array it concerns.
    std::size_t concerned = 0;
    const PreparedArray* first = nullptr;
    for (const auto& p : prepared) {
        if (p && p->defaultRoles && !p->unmeasured.empty()) {
            // The pointer stays valid because each PreparedArray lives in its own allocation.
            first = first != nullptr ? first : p.get();
            ++concerned;
        }
    }
    if (first != nullptr) {
        // A single concerned array gives the plain warning; three of ten put "3 of 10 arrays: " in
        // front, where the total includes arrays that could not be read.
        warnUnmeasured(first->unmeasured, first->frames.channels(),
                       concerned == 1 ? std::string()
                                      : std::to_string(concerned) + " of " + std::to_string(prepared.size()) +
                                            " arrays: ");
    }
    // As in measure(), this guard is destroyed before `prepared`, so the arrays are let go with
    // the lock held.
    py::gil_scoped_release release;
    // A clip that was read but not measured keeps what is known of it.
    const auto failed = [&](std::size_t i, const std::string& reason) {
        // Needs a non-null prepared[i]. A stereo clip of 48000 frames with a NaN sample thus
        // reports its reason along with 2 channels, the rate and 48000 frames.
        Measurement m = failedMeasurement("", reason);
        m.result.channels = prepared[i]->frames.channels();
        m.result.sampleRate = request.rate.value();
        m.result.frames = prepared[i]->frames.frames();
        return m;
    };
    // The arrays that were read, measured on the library's pool, each
    // worker handing one clip's memory on to its next.
    std::vector<std::size_t> positions;
    std::vector<ArrayProgramme> programmes;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        if (prepared[i]) {
            // Maps the dense list handed to the library back to input order. If the second of four
            // arrays is unreadable, positions is 0, 2, 3, and the outcome numbered 1 belongs to
            // results[2].
            positions.push_back(i);
            programmes.push_back(programmeOf(*prepared[i], request.rate));
        }
    }
    BatchOptions batch;
    batch.workers = threads;
    // The callback writes only to the slot of its own array, and `results` already has its full
    // size, so no write moves another entry.
    measureArrays(programmes, batch, [&](std::size_t n, ArrayOutcome&& outcome) {
        const std::size_t i = positions[n];
        if (!outcome.error) {
            results[i] = measurementOf(*prepared[i], std::move(outcome));
            return;
        }
        try {
            // Rethrowing recovers the exception's type. bad_alloc is caught before its base
            // std::exception, to give a plain reason in place of the library's own text.
            std::rethrow_exception(outcome.error);
        } catch (const std::bad_alloc&) {
            results[i] = failed(i, "out of memory");
        } catch (const std::exception& error) {
            results[i] = failed(i, reasonOf(error));
        }
    });
    // The conversion to Python objects happens after this function has returned, when the lock has
    // been taken again.
    return results;
}

constexpr const char* measureDoc = R"(
Measure a whole programme held in an array: integrated loudness, loudness
range with its bounds, maximum momentary and short-term loudness, sample and
true peaks, duration and the relative gate.

Parameters
----------
samples : numpy.ndarray
    (frames,) or (frames, channels); float32, float64, int16 and int32 are
    read in place (C order interleaved, Fortran order planar; integers are PCM
    with full scale 1.0), other float dtypes and lists are converted once.
sample_rate : int
    Sample rate in hertz, 16 to 2822400.
layout : str or sequence, optional
    What the channels are: a layout name ("5.1", "7.1", ...), BS.2051 labels
    or phonalis.Channel roles, as for phonalis.Meter; by default the library's
    roles for the channel count, which measure six channels at most: an
    array of more channels without a layout gives a UserWarning, and the
    channels left out are in the result's unmeasured_channels.
true_peak : bool
    Measure true peaks (the costliest part); True by default.
histogram : bool
    Gate in 0.1 LU histogram bins instead of exact block lists.
curves : bool
    Also return the momentary and short-term curves, one point every
    curve_hop_ms milliseconds from 0.4 s on, computed in the same pass.
curve_hop_ms : int
    Hop of the curves, 1 to 60000 ms; 100 by default.

Returns
-------
phonalis.Measurement
    Audio shorter than 400 ms gives minus infinity for the integrated
    loudness and the maxima, and too_short=True; it raises nothing. Its
    layout and unmeasured_channels say how the channels were weighed.

Raises
------
ValueError
    For a rate out of range or at which the K-weighting filter is unstable, a
    layout that does not fit, and NaN or infinite samples.
TypeError
    For integer dtypes other than int16/int32, booleans and non-numeric data.
)";

constexpr const char* measureManyDoc = R"(
Measure many arrays (clips of a dataset, say) on native threads.

Takes the arguments of measure() for every array, and `workers`, the number
of threads (None: one per core). The interpreter lock is released while the
arrays are measured. Returns one phonalis.Measurement per array, in input
order, each equal to what measure() gives for that array; an array that
cannot be measured (a dtype refused, a layout that does not fit, NaN samples)
comes back with its reason in `error`, NaN figures and too_short False (with
its channels, sample_rate and frames once it could be read: a clip with a
NaN sample, say), and the others are measured all the same. Arrays of more
than six channels without a layout give one UserWarning for the call.

Raises
------
ValueError
    For a sample rate, curve hop or worker count out of range, or a rate at
    which the K-weighting filter is unstable.
)";

}  // namespace

void bindMeasure(py::module_& m) {
    defineModuleFunction<&measure>(
        m, "measure", py::arg("samples"), py::arg("sample_rate"),
        py::kw_only(), py::arg("layout") = py::none(), py::arg("true_peak") = true,
        py::arg("histogram") = false, py::arg("curves") = false, py::arg("curve_hop_ms") = 100,
        measureDoc);
    // The shared options have the same defaults as in measure(), which the promise of equal
    // results for each array depends on; a change to one list belongs in both.
    defineModuleFunction<&measureMany>(
        m, "measure_many", py::arg("arrays"),
        py::arg("sample_rate"), py::kw_only(), py::arg("layout") = py::none(),
        py::arg("true_peak") = true, py::arg("histogram") = false, py::arg("curves") = false,
        py::arg("curve_hop_ms") = 100, py::arg("workers") = py::none(), measureManyDoc);
}

}  // namespace phonalis::python
