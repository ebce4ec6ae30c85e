// phonalis.Meter: the library's streaming meter for Python. Each call
// converts and checks its arguments and calls the C++ meter; the interpreter
// lock is released while the meter works, and a mutex per meter makes calls
// from several threads on one meter run one after another.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "arguments.hpp"
#include "bindings.hpp"
#include "channel_roles.hpp"
#include "instance_creation.hpp"
#include "modes.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/k_filter.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/meter_state.hpp"
#include "phonalis/sample_check.hpp"
#include "sample_arrays.hpp"
#include "typed_arguments.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {


// Holds one C++ meter together with a frame count and a mutex, and turns Python calls into calls
// on that meter. Samples enter through add(), which feeds meter_ and advances frames_; the queries
// and setters reach the same meter through locked(). Arguments that come as Python objects are
// converted before the mutex is taken, while checks that depend on the current channel count are
// made under it. ofAll() takes the mutexes of several meters so that the combined queries see them
// all at rest. makeMeter() validates the constructor arguments, and bindMeter() publishes the
// methods under their Python names.
class StreamingMeter {
public:
    StreamingMeter(SampleRate sampleRate, ChannelCount channels, Mode mode, const std::vector<Channel>& roles)
        : meter_(channels, sampleRate, mode) {
        // Roles go to channels by position, roles[0] to channel 0 and so on. An empty list skips
        // the loop and leaves the roles the meter was constructed with.
        for (std::size_t c = 0; c < roles.size(); ++c) {
            meter_.setChannel(static_cast<std::uint32_t>(c), roles[c]);
        }
    }

    // The frames are measured first and the filter is examined afterwards, so an exception about
    // NaN or infinity does not undo the call: the frames have been added to the meter and to
    // frames_. A wrong channel count, by contrast, is refused before the meter is touched.
    void add(const SamplesArg& samples) {
        // Built while the interpreter lock is held, because it works on a Python object, and
        // declared outside the inner block so that it is also destroyed after the lock has been
        // taken back.
        const BorrowedFrames frames(samples.value, "samples");
        bool finite = true;
        std::uint64_t firstBad = 0;
        {
            // The order of these two declarations matters. The interpreter lock is let go before
            // waiting for the mutex, so a long add() in one thread does not stall the others, and
            // on leaving the block the mutex is freed before the interpreter lock is taken back.
            py::gil_scoped_release release;
            const std::lock_guard lock(mutex_);
            // Compared under the mutex, since change_parameters() in another thread could alter
            // the channel count. The exception thrown here only carries a C++ string; it becomes a
            // Python error after unwinding has taken the interpreter lock back.
            if (frames.channels() != meter_.getChannels()) {
                throw py::value_error("samples must have " + std::to_string(meter_.getChannels()) +
                                      " channels (columns) for this meter, got " + std::to_string(frames.channels()));
            }
            // An empty array ends here, after the channel check, so one with the wrong number of
            // columns is still refused. The meter and frames_ stay as they were.
            if (frames.frames() == 0) {
                return;
            }
            meter_.addFrames(frames.data(), frames.frames());
            // Counted only once addFrames() has returned, so a call that throws there adds nothing
            // to the total.
            frames_ += frames.frames();
            // Looking at the filter states avoids a scan of the samples in the normal case; the
            // scan for the first bad frame runs only when the filter has already been spoiled.
            // Both happen under the mutex, so the answer belongs to this call.
            finite = meter_.filterStatesFinite();
            if (!finite) {
                firstBad = firstNonFiniteFrame(frames.data(), frames.frames(), frames.channels());
            }
        }
        if (finite) {
            return;
        }
        // An index inside this array means that the array itself holds the bad value. With 480
        // frames and a NaN in row 10, firstBad is 10 and the message names frame 10, counted from
        // the start of this array and not from the last reset.
        if (firstBad < frames.frames()) {
            throw py::value_error("samples contain NaN or infinity at frame " + std::to_string(firstBad) +
                                  "; the meter's loudness stays undefined until reset()");
        }
        // Reached when the filter is spoiled but no bad frame was found in this array: the cause
        // lies in an earlier call. Each later add() that has frames keeps raising while the filter
        // states stay non-finite.
        throw py::value_error(
            "the meter's K-weighting filter holds NaN or infinity from earlier samples; its loudness stays undefined "
            "until reset()");
    }

    // A loudness query, refused when the meter was built without `feature`.
    template <typename Query>
    double loudness(Mode feature, const char* query, Query&& read) const {
        // The mode is checked before the mutex is taken, so a query the meter was not built for
        // fails at once, even while another thread is adding samples.
        require(feature, query);
        return locked([&] { return read(meter_); });
    }

    // Three refusals come in order: a meter without momentary loudness, a value
    // checkedMilliseconds() rejects, and a window longer than the meter keeps. Only the last
    // depends on the meter's current buffer, so it is found by asking the meter.
    double window(long long ms) const {
        require(Mode::Momentary, "window");
        const std::uint64_t window = checkedMilliseconds(ms, "ms");
        try {
            return locked([&] { return meter_.loudnessWindow(window); });
        } catch (const std::domain_error&) {
            // Turns the library's std::domain_error into advice the Python caller can follow. On a
            // meter that keeps 3000 ms, window(5000) names ms=5000 and suggests
            // set_max_window(5000).
            throw py::value_error("ms=" + std::to_string(ms) +
                                  " is longer than the window this meter keeps: call set_max_window(" +
                                  std::to_string(ms) + ") first");
        }
    }

    // One body serves the four peak queries: the caller passes the member function for a single
    // channel and the one for the maximum over all channels, and the presence of `channel` picks
    // between them. Channel 0 counts as given, since the optional is tested and not its value.
    double peak(Mode feature, const char* query, std::optional<long long> channel, bool linear,
                double (phonalis::Meter::*ofChannel)(unsigned) const,
                double (phonalis::Meter::*overall)() const) const {
        require(feature, query);
        const double amplitude = locked([&] {
            // The index is checked inside the lock, against the channel count in force at that
            // moment, so change_parameters() cannot shrink the meter between the check and the
            // read.
            return channel ? (meter_.*ofChannel)(checkedChannelIndex(*channel, meter_.getChannels()))
                           : (meter_.*overall)();
        });
        // The conversion needs only the local copy, so it is done after the mutex is free. Full
        // scale 1.0 corresponds to 0 dB and an amplitude of 0.5 to about -6.02 dB.
        return linear ? amplitude : amplitudeToDb(amplitude);
    }

    void reset() {
        // Both are cleared under one lock, so state() cannot pair an emptied meter with the old
        // frame count.
        locked([&] {
            meter_.reset();
            frames_ = 0;
        });
    }

    // Checks and warns first and changes the meter last, so if a check or the warning throws, the
    // meter goes on with its old parameters. frames_ is not cleared, as the integrated loudness
    // also carries on.
    bool changeParameters(long long sampleRate, long long channels) {
        const SampleRate rate = checkedSampleRate(sampleRate);
        const ChannelCount count = checkedChannels(channels);
        requireStableRate(mode(), rate);
        // channels() takes and frees the mutex by itself, so it must be called outside locked():
        // the mutex is not recursive. Going from 2 to 8 channels asks for a warning; a change of
        // the rate alone does not, because the roles are then kept.
        if (count.value() != this->channels()) {
            warnIfDefaultsLeaveOut(count.value());  // the roles start afresh, from the defaults
        }
        return locked([&] { return meter_.changeParameters(count, rate); });
    }

    void setChannel(long long channel, const RoleArg& role) {
        // The role may be a Python object, so it is converted before the mutex is taken; the
        // channel index waits for the lock because its limit is the meter's current channel count.
        const Channel code = roleArgument(role.value, "role");
        locked([&] { meter_.setChannel(checkedChannelIndex(channel, meter_.getChannels()), code); });
    }

    bool setMaxWindow(long long ms) {
        const std::uint64_t window = checkedMilliseconds(ms, "ms");
        try {
            return locked([&] { return meter_.setMaxWindow(window); });
        } catch (const std::domain_error&) {
            // The library signals an impossible length with std::domain_error; it is rethrown as a
            // ValueError that names the argument.
            throw py::value_error("ms=" + std::to_string(ms) + " is longer than the longest window a meter can keep");
        }
    }

    bool setMaxHistory(long long ms) {
        const std::uint64_t history = checkedMilliseconds(ms, "ms");
        return locked([&] { return meter_.setMaxHistory(history); });
    }

    // Read without the mutex: the mode is set in the constructor and no method of this class
    // passes the meter a new one. That lets require() and metersArgument() check it without
    // waiting for a running add().
    Mode mode() const noexcept { return meter_.getMode(); }

    // What the integrated loudness, range and peaks need, with the frames
    // added since the last reset.
    MeterState state() const {
        // The meter and its frame count are read under one lock, so the state cannot fall between
        // the two updates add() makes.
        return locked([&] { return MeterState::fromMeter(meter_, frames_); });
    }

    // Several meters as one programme: each meter's mutex is taken, in address
    // order so that two such calls on the same meters cannot deadlock.
    template <typename Query>
    static double ofAll(const std::vector<const StreamingMeter*>& meters, Query&& query) {
        // Sorting works on a copy, because the query must still see the meters in the caller's
        // order.
        std::vector<const StreamingMeter*> order(meters);
        std::sort(order.begin(), order.end());
        // The same meter may be listed twice, and locking its mutex twice from one thread would
        // not work. For [B, A, B] with A at the lower address, order becomes [A, B] and two
        // mutexes are taken, while the query still receives B, A, B.
        order.erase(std::unique(order.begin(), order.end()), order.end());
        // Declared before the locks, so it is destroyed after them: the mutexes are free again
        // before this thread waits for the interpreter lock. From here on no Python object may be
        // touched, which is why the argument list is converted beforehand.
        py::gil_scoped_release release;
        std::vector<std::unique_lock<std::mutex>> locks;
        for (const StreamingMeter* m : order) {
            locks.emplace_back(m->mutex_);
        }
        std::vector<const phonalis::Meter*> inner;
        for (const StreamingMeter* m : meters) {
            inner.push_back(&m->meter_);
        }
        // Runs with all the mutexes held, so no meter can gain samples or be reset while the
        // result is computed.
        return query(inner);
    }
    long sampleRate() const {
        return locked([&] { return meter_.getSampleRate(); });
    }
    // Takes the mutex, so it must not be called from work already running inside locked().
    int channels() const {
        return locked([&] { return meter_.getChannels(); });
    }

    // Unstable K-weighting at the rate makes nonsense of every loudness value;
    // a meter of peaks alone does not filter and takes any rate.
    static void requireStableRate(Mode mode, SampleRate rate) {
        // Testing this one flag covers every loudness measurement, since short-term, integrated
        // and range all need momentary. It is static because makeMeter() has to call it before a
        // meter exists.
        if (hasMode(mode, Mode::Momentary)) {
            requireStableKWeighting(rate.value());  // std::invalid_argument, a ValueError
        }
    }

private:
    // Compares the mode with what the query needs and names both the keyword flag and the Mode
    // member in the error, as either may have been used to build the meter.
    void require(Mode feature, const char* query) const {
        if (!hasMode(mode(), feature)) {
            throw py::value_error(std::string(query) + "() needs a meter built with " + flagName(feature) +
                                  "=True (phonalis.Mode." + modeName(feature) + ")");
        }
    }

    // Runs `work` under the meter's mutex. The interpreter lock is let go
    // only while another thread holds the mutex, so that thread can finish.
    template <typename Work>
    std::invoke_result_t<Work&> locked(Work&& work) const {
        // Trying first keeps the uncontended case cheap: the mutex is taken without giving up the
        // interpreter lock.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // At the end of this block the thread waits for the interpreter lock while it already
            // owns the mutex. This cannot deadlock only because no thread blocks on a meter's
            // mutex while holding the interpreter lock: add() and ofAll() release it first, as is
            // done here. Any new code that locks mutex_ must keep to this.
            py::gil_scoped_release release;
            lock.lock();
        }
        // The interpreter lock is held again on both paths, so the work should stay short. The
        // mutex is freed when the result has been formed, or when the work throws.
        return work();
    }

    // Guarded by mutex_, apart from its mode, which is read without it.
    phonalis::Meter meter_;
    // Frames fed since the last reset, kept beside the meter for state(). add() raises it and
    // reset() clears it; a change of parameters leaves it alone.
    std::uint64_t frames_ = 0;
    // Mutable so that const queries can lock it. It also makes the class neither copyable nor
    // movable.
    mutable std::mutex mutex_;
};

// Checks each item's type and mode and collects pointers in the order given; duplicates stay in
// the list. It iterates over Python objects, so it must run with the interpreter lock held.
std::vector<const StreamingMeter*> metersArgument(const py::iterable& meters, Mode feature, const char* query) {
    std::vector<const StreamingMeter*> list;
    for (py::handle item : meters) {
        if (!py::isinstance<StreamingMeter>(item)) {
            throw py::type_error(std::string("meters must hold phonalis.Meter objects, got ") +
                                 py::str(py::type::of(item).attr("__name__")).cast<std::string>());
        }
        const auto* meter = item.cast<const StreamingMeter*>();
        if (!hasMode(meter->mode(), feature)) {
            // An item is appended only after it passes, so list.size() is the 0-based position of
            // the one being refused: when the third meter fails, the message says meter 2.
            throw py::value_error(std::string(query) + "() needs meters built with " + flagName(feature) +
                                  "=True (phonalis.Mode." + modeName(feature) + "); meter " +
                                  std::to_string(list.size()) + " was not");
        }
        list.push_back(meter);
    }
    return list;
}

double combinedIntegrated(const py::iterable& meters) {
    // The argument is converted in full before ofAll() starts, and so before the interpreter lock
    // is released.
    return StreamingMeter::ofAll(metersArgument(meters, Mode::Global, "combined_integrated"),
                                 [](const std::vector<const phonalis::Meter*>& m) {
                                     return phonalis::Meter::loudnessGlobalMultiple(m);
                                 });
}

double combinedLoudnessRange(const py::iterable& meters) {
    const auto list = metersArgument(meters, Mode::Range, "combined_loudness_range");
    std::size_t histograms = 0;
    for (const StreamingMeter* m : list) {
        // A bool adds 0 or 1, so this counts the meters that keep histograms.
        histograms += hasMode(m->mode(), Mode::Histogram);
    }
    // Histograms and exact block lists are pooled by different library functions, so a mixture is
    // refused. With three meters of which two use histograms the count is 2, neither 0 nor 3, and
    // the call raises ValueError.
    if (histograms != 0 && histograms != list.size()) {
        throw py::value_error("combined_loudness_range() needs meters that all use histogram=True or all not");
    }
    return StreamingMeter::ofAll(list, [&](const std::vector<const phonalis::Meter*>& m) {
        // After the check above, a non-zero count means that every meter uses a histogram, and
        // zero that none does.
        return histograms ? phonalis::Meter::loudnessRangeMultipleHist(m)
                          : phonalis::Meter::loudnessRangeMultipleBlocks(m);
    });
}

// Does the checking for the Python constructor, so that a refused argument raises before any meter
// is built. The rate and channel count come first because the later steps need them: the stability
// check uses the rate, and the layout must fit the channel count.
std::unique_ptr<StreamingMeter> makeMeter(long long sampleRate, long long channels, const ModeArg& mode,
                                          std::optional<bool> momentary, std::optional<bool> shortTerm,
                                          std::optional<bool> integrated, std::optional<bool> loudnessRange,
                                          std::optional<bool> samplePeak, std::optional<bool> truePeak,
                                          std::optional<bool> histogram, const LayoutArg& layout) {
    const SampleRate rate = checkedSampleRate(sampleRate);
    const ChannelCount count = checkedChannels(channels);
    // The flags are passed by position, so their order here must stay the one chosenMode()
    // expects. As optionals they let a flag left out be told from one set to False.
    const Mode chosen =
        chosenMode(mode.value, {momentary, shortTerm, integrated, loudnessRange, samplePeak, truePeak, histogram});
    StreamingMeter::requireStableRate(chosen, rate);
    const LayoutChoice choice = layoutChoice(layout.value, count.value());
    // Only a meter left to its default roles can call for the warning; a caller who names a layout
    // has already said what each channel is.
    if (!choice.given) {
        warnIfDefaultsLeaveOut(count.value());
    }
    // Created on the heap in its final place, because the mutex inside cannot be moved; ownership
    // passes to the Python object.
    return std::make_unique<StreamingMeter>(rate, count, chosen, choice.roles);
}

// Help text of the Python class. The limits and defaults it quotes are plain text, so they have to
// be changed by hand together with the checks behind them.
constexpr const char* meterDoc = R"(Meter(sample_rate, channels, *, mode=None, momentary=None, short_term=None,
integrated=None, loudness_range=None, sample_peak=None, true_peak=None, histogram=None, layout=None)

A streaming loudness meter (ITU-R BS.1770, EBU R 128, EBU Tech 3342).

Feed it audio with add() in pieces of any length; ask it at any time for the
momentary, short-term, windowed or integrated loudness, the loudness range and
sample and true peaks. Any split of the audio into add() calls gives the same
values, to the last bit.

Parameters
----------
sample_rate : int
    Sample rate in hertz, 16 to 2822400.
channels : int
    Number of channels, 1 to 64.
mode : phonalis.Mode or int, optional
    What to measure, as flags (for instance Mode.GLOBAL | Mode.TRUE_PEAK).
    Give either mode or the keyword flags below.
momentary, short_term, integrated, loudness_range, sample_peak, true_peak : bool, optional
    What to measure; all of them by default (mode 0x3F). A measurement that
    another one needs cannot be switched off alone: short_term, integrated and
    loudness_range need momentary, true_peak needs sample_peak.
histogram : bool, optional
    Keep gating blocks in 0.1 LU histogram bins (constant memory) instead of
    exact lists; off by default.
layout : str or sequence of str or sequence of phonalis.Channel, optional
    What the channels are, which sets their weights: a layout name ("stereo",
    "5.1", "7.1", "7.1.4", "0+5+0", "22.2", ...), ITU-R BS.2051 loudspeaker
    labels, one per channel ("M+030,M-030,M+000,LFE1,M+110,M-110" or a list
    of them), or one phonalis.Channel role per channel. By default the roles
    the library gives the channel count: L R C for up to three, L R Ls Rs for
    four, L R C Ls Rs for five, L R C (LFE) Ls Rs for six; channels after the
    sixth are not measured, so name the layout of 7.1 and larger: a meter of
    more than six channels without a layout gives a UserWarning.

Raises
------
ValueError
    For a sample rate, channel count, mode or role out of range, for
    contradicting flags, and for a rate at which the K-weighting filter is
    unstable when loudness is measured.
TypeError
    For mode and flags given together, or arguments of the wrong type.

Notes
-----
Every method takes the meter's own lock, so several threads may share one
meter: their calls run one after another. add() releases the interpreter lock
while the meter works.
)";

}  // namespace

void bindMeter(py::module_& m) {
    using Query = double (phonalis::Meter::*)() const;
    py::class_<StreamingMeter> cls(m, "Meter", meterDoc);
    // The names are matched to makeMeter()'s parameters by position, so both lists must keep the
    // same order. None becomes an empty optional for the flags, meaning not given.
    cls.def(py::init(&makeMeter), py::arg("sample_rate"), py::arg("channels"), py::kw_only(),
            py::arg("mode") = py::none(), py::arg("momentary") = py::none(), py::arg("short_term") = py::none(),
            py::arg("integrated") = py::none(), py::arg("loudness_range") = py::none(),
            py::arg("sample_peak") = py::none(), py::arg("true_peak") = py::none(),
            py::arg("histogram") = py::none(), py::arg("layout") = py::none());

    cls.def("add", &StreamingMeter::add, py::arg("samples"),
            R"(Measure the next frames.

Parameters
----------
samples : numpy.ndarray
    (frames,) for a one-channel meter or (frames, channels). float32,
    float64, int16 and int32 arrays are read in place, without a copy: a
    C-ordered array as interleaved frames, a Fortran-ordered one as planar
    channels. Integers are PCM with full scale 1.0 (int16 / 32768,
    int32 / 2147483648). Other float dtypes, strided or byte-swapped arrays
    and lists are converted once. Do not change the array from another thread
    during the call.

Raises
------
ValueError
    For a shape other than (frames,) or (frames, channels), a channel count
    other than the meter's, and NaN or infinite samples in a measured
    channel (the frames are measured, but the loudness stays undefined
    until reset()).
TypeError
    For integer dtypes other than int16/int32, booleans and non-numeric data.
)");

    // Registers a loudness query that takes no arguments. The inner function outlives this one, so
    // it copies what it needs; keeping only the pointer `name` is enough because the callers pass
    // string literals. The same name appears in the error when the meter lacks the feature.
    const auto query = [&cls](const char* name, Mode feature, Query read, const char* doc) {
        cls.def(
            name,
            [name, feature, read](const StreamingMeter& self) {
                return self.loudness(feature, name, [read](const phonalis::Meter& m) { return (m.*read)(); });
            },
            doc);
    };
    query("momentary", Mode::Momentary, &phonalis::Meter::loudnessMomentary,
          "Momentary loudness in LUFS: the last 400 ms (minus infinity while silent).");
    query("short_term", Mode::Shortterm, &phonalis::Meter::loudnessShortterm,
          "Short-term loudness in LUFS: the last 3 s (minus infinity while silent).");
    query("integrated", Mode::Global, &phonalis::Meter::loudnessGlobal,
          "Integrated (gated) loudness in LUFS of everything measured since the last reset; minus infinity "
          "when no block passes the gates.");
    query("relative_threshold", Mode::Global, &phonalis::Meter::relativeThreshold,
          "The relative gate of the integrated loudness in LUFS (-70.0 before any block).");
    query("integrated_ungated", Mode::Global, &phonalis::Meter::loudnessGlobalUngated,
          "Mean loudness in LUFS of every block above the absolute gate, without the relative gate.");
    query("integrated_median", Mode::Global, &phonalis::Meter::loudnessGlobalMedian,
          "Median block loudness in LUFS above a gate 10 LU below the ungated median.");
    query("integrated_median_after_gate", Mode::Global, &phonalis::Meter::loudnessGlobalMedianAfterGate,
          "Median block loudness in LUFS above the relative gate of the integrated loudness.");
    query("integrated_median_ungated", Mode::Global, &phonalis::Meter::loudnessGlobalMedianUngated,
          "Median loudness in LUFS of every block above the absolute gate.");
    query("loudness_range", Mode::Range, &phonalis::Meter::loudnessRange,
          "Loudness range in LU (EBU Tech 3342) of everything measured since the last reset.");

    cls.def("window", &StreamingMeter::window, py::arg("ms"),
            R"(Loudness in LUFS of the last `ms` milliseconds.

Windows longer than the meter keeps (400 ms, or 3 s with short_term) need
set_max_window() first; a window of 0 ms gives minus infinity.)");

    using PeakOf = double (phonalis::Meter::*)(unsigned) const;
    // The counterpart for peaks: both member functions are stored, and the choice between them is
    // made at each call, depending on whether a channel was passed.
    const auto peak = [&cls](const char* name, Mode feature, PeakOf ofChannel, Query overall, const char* doc) {
        cls.def(
            name,
            [name, feature, ofChannel, overall](const StreamingMeter& self, std::optional<long long> channel,
                                                bool linear) {
                return self.peak(feature, name, channel, linear, ofChannel, overall);
            },
            py::arg("channel") = py::none(), py::kw_only(), py::arg("linear") = false, doc);
    };
    // The same name is passed twice on purpose: it is overloaded, and the parameter types PeakOf
    // and Query select the version for one channel and the one for the maximum.
    peak("sample_peak", Mode::SamplePeak, &phonalis::Meter::samplePeak, &phonalis::Meter::samplePeak,
         "Sample peak since the last reset in dBFS (linear=True: the amplitude, 1.0 being full scale), of one "
         "channel or, with channel=None, the maximum over all channels.");
    peak("last_sample_peak", Mode::SamplePeak, &phonalis::Meter::lastSamplePeak, &phonalis::Meter::lastSamplePeak,
         "Sample peak of the latest add() call, in dBFS or linear, of one channel or the maximum over all.");
    peak("true_peak", Mode::TruePeak, &phonalis::Meter::truePeak, &phonalis::Meter::truePeak,
         "True peak since the last reset in dBTP (linear=True: the amplitude), of one channel or, with "
         "channel=None, the maximum over all channels. Never below the sample peak; at 192 kHz and above it is "
         "the sample peak.");
    peak("last_true_peak", Mode::TruePeak, &phonalis::Meter::lastTruePeak, &phonalis::Meter::lastTruePeak,
         "True peak of the latest add() call, in dBTP or linear, of one channel or the maximum over all.");

    cls.def("reset", &StreamingMeter::reset,
            "Start afresh: forget all audio, blocks and peaks, and return roles, window and history to the "
            "defaults.");
    cls.def("change_parameters", &StreamingMeter::changeParameters, py::arg("sample_rate"), py::arg("channels"),
            R"(Go on measuring at another sample rate or channel count.

The integrated loudness and loudness range keep accumulating across the
change; buffers, filter states and (when the channel count changes) peaks and
roles start afresh (a UserWarning when the default roles leave channels
out). Returns True when anything changed.)");
    cls.def("set_channel", &StreamingMeter::setChannel, py::arg("channel"), py::arg("role"),
            "Give channel `channel` (0-based) the role `role` (a phonalis.Channel), which sets its weight.");
    cls.def("set_max_window", &StreamingMeter::setMaxWindow, py::arg("ms"),
            "Keep the last `ms` milliseconds for window() (never less than the mode needs). Drops the buffered "
            "audio when the window changes; returns True then.");
    cls.def("set_max_history", &StreamingMeter::setMaxHistory, py::arg("ms"),
            "Keep gating blocks of the last `ms` milliseconds only (exact block lists; a histogram keeps all and "
            "returns False). Returns True when the limit changed.");

    cls.def("state", &StreamingMeter::state,
            "The measurement state (phonalis.MeterState): what the integrated loudness, loudness range and peaks "
            "need, to store, send or merge with others. Taking it changes nothing.");
    // Static, as it belongs to no single meter: Python calls it on the class with an iterable of
    // meters.
    cls.def_static("combined_integrated", &combinedIntegrated, py::arg("meters"),
                   "Integrated loudness in LUFS of several meters measured as one programme (an album): gated "
                   "over all their blocks together, not an average of the meters.");
    cls.def_static("combined_loudness_range", &combinedLoudnessRange, py::arg("meters"),
                   "Loudness range in LU of several meters measured as one programme.");

    cls.def_property_readonly("sample_rate", &StreamingMeter::sampleRate, "Sample rate in hertz.");
    cls.def_property_readonly("channels", &StreamingMeter::channels, "Number of channels.");
    cls.def_property_readonly("mode", &StreamingMeter::mode, "What the meter measures, as phonalis.Mode flags.");
    // Gives text such as phonalis.Meter(48000, 2, mode=...), where the mode part is Python's own
    // repr of the Mode value.
    cls.def("__repr__", [](const StreamingMeter& self) {
        return "phonalis.Meter(" + std::to_string(self.sampleRate()) + ", " + std::to_string(self.channels()) +
               ", mode=" + py::repr(py::cast(self.mode())).cast<std::string>() + ")";
    });
    buildInNew(cls);
}

}  // namespace phonalis::python
