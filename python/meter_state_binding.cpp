// phonalis.MeterState and phonalis.merge_states: the library's measurement
// state for Python. It converts, checks and calls; the bytes are the
// library's format, and pickling goes through them.

#include "meter_state_binding.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "instance_creation.hpp"
#include "modes.hpp"
#include "module_functions.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/meter_state.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

constexpr const char* stateDoc = R"doc(What the integrated loudness, loudness range and peaks of a programme need,
and nothing else: the meter's block histogram or block lists, the sample
and true peaks per channel, the frames measured, the mode, channel count and
sample rate.

Get one from Meter.state() or from the .state of a measurement; send it
elsewhere as bytes (to_bytes(), MeterState.from_bytes(data)) or by pickling;
combine several with phonalis.merge_states. Its answers are those of the
meter it came from, to the last bit. A state is immutable.

States of different channel counts and sample rates merge: integrated
loudness, range and peaks are defined for any mix. mixed_parameters then
names what differs ("channels", "sample_rate"); channels or sample_rate is
0, there are no per-channel peaks after different channel counts, and
frames_per_rate and duration_s keep the frames and seconds of each rate.)doc";

constexpr const char* mergeDoc = R"doc(Merge measurement states into one, as if their programmes were one (an
album, a catalogue): one relative gate over all their blocks.

Histogram states add their counts: the result is exact and the same, to
the last bit, in any order and grouping of merges. Block-list states
concatenate their blocks in the order given. Peaks are the maxima, frames
add up, the mode keeps what every state measured.

States of different channel counts or sample rates merge too (an album of
44.1 and 48 kHz files): the result says so in mixed_parameters, keeps the
frames of each rate (frames_per_rate) and the summed duration_s, and has
per-channel peaks only where the channel counts agree.

Raises ValueError for an empty list or a mix of histogram and block-list
states, and TypeError for an entry that is no MeterState.)doc";

// The bytes of any object with the buffer protocol (bytes, bytearray,
// memoryview, a NumPy array of uint8), read in place.
MeterState fromBuffer(const py::buffer& data) {
    // The view outlives the lock release below: locals are destroyed in reverse order, so the
    // interpreter lock is taken back before info gives up the buffer. While the view is held, a
    // bytearray refuses to be resized, so the pointer stays good.
    const py::buffer_info info = data.request();
    // The stride counts only when there are two or more items, since with none or one it says
    // nothing about the layout. A uint8 array sliced with [::2] has a stride of 2 and is refused,
    // and so is a float32 array, whose items are 4 bytes wide. Reading either as a plain run of
    // bytes would give wrong data.
    if (info.ndim != 1 || info.itemsize != 1 || (info.shape[0] > 1 && info.strides[0] != 1)) {
        throw py::type_error("data must be a contiguous buffer of bytes (bytes, bytearray or memoryview)");
    }
    // An empty buffer gives a span of length 0; it is not refused here but goes on to fromBytes
    // like other input.
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(info.ptr),
                                              static_cast<std::size_t>(info.shape[0]));
    // From here on only the span and C++ objects are used, so other Python threads can run. If
    // fromBytes throws, leaving the function takes the lock back before pybind11 turns the
    // exception into a Python error.
    py::gil_scoped_release release;
    return MeterState::fromBytes(bytes);
}

// Serves both to_bytes() and __reduce__, so a pickle holds the same bytes that a caller would
// store by hand.
py::bytes toBytes(const MeterState& state) {
    const std::vector<std::uint8_t> bytes = state.toBytes();
    // The explicit size keeps zero bytes inside the data, where a plain C string would end at the
    // first one. The bytes object has its own copy, so the vector can go when the function
    // returns.
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}


// Turns the channel number given in Python into the index that the per-channel peak queries take.
// It is signed and wide so that a negative number reaches the range check and gets its message.
unsigned channelIndex(const MeterState& state, long long channel) {
    // This test comes before the range check because a state with 0 channels has no valid index,
    // and a message naming a range would mislead.
    if (state.channels() == 0) {
        throw py::value_error(
            "channel: this merged state has no per-channel peaks (its states had different channel counts)");
    }
    // A 2-channel state accepts 0 and 1; asking for 2 is refused with the range "0 to 1 for a
    // 2-channel state".
    if (channel < 0 || channel >= state.channels()) {
        throwOutOfRange("channel",
                        "0 to " + std::to_string(state.channels() - 1) + " for a " +
                            std::to_string(state.channels()) + "-channel state",
                        std::to_string(channel));
    }
    return static_cast<unsigned>(channel);
}

// A peak query of a state that did not measure it is refused, as the meter
// refuses it.
template <Mode Feature, double (MeterState::*OfChannel)(unsigned) const, double (MeterState::*Overall)() const noexcept>
double peak(const MeterState& state, std::optional<long long> channel, bool linear) {
    // Without this check the caller would get a number for a peak that was never measured. After a
    // merge the mode keeps only what every state measured, so one state without true peaks makes
    // true_peak() raise for the whole result.
    if (!hasMode(state.mode(), Feature)) {
        // Two names are enough because bindMeterState instantiates this template for SamplePeak
        // and TruePeak only.
        const char* query = Feature == Mode::TruePeak ? "true_peak" : "sample_peak";
        throw py::value_error(std::string(query) + "() needs a state measured with " + flagName(Feature) +
                              "=True (phonalis.Mode." + modeName(Feature) + ")");
    }
    // Channel 0 is a real request, as the test is for a value being present, not for a number
    // other than zero. Without a channel no index is checked, so the overall peak still works on a
    // merged state whose channel counts differ.
    const double amplitude = channel ? (state.*OfChannel)(channelIndex(state, *channel)) : (state.*Overall)();
    return linear ? amplitude : amplitudeToDb(amplitude);
}

// Collects the names in a list, because a tuple cannot grow, and converts it at the end.
// "channels" comes before "sample_rate" whatever the order of merging, and states that agree give
// ().
py::tuple mixedParameters(const MeterState& s) {
    py::list names;
    if (s.channelCountsDiffer()) {
        names.append("channels");
    }
    if (s.sampleRatesDiffer()) {
        names.append("sample_rate");
    }
    return py::tuple(names);
}

// A dict keeps the order of insertion, so the ascending rates promised to Python rest on the order
// in which the library returns them; nothing is sorted here.
py::dict framesPerRate(const MeterState& s) {
    py::dict out;
    for (const MeterState::RateFrames& r : s.framesPerRate()) {
        out[py::int_(r.sampleRate)] = py::int_(r.frames);
    }
    return out;
}

// "48000 Hz", "44100 and 48000 Hz", "mixed sample rates".
std::string rates(const MeterState& s) {
    const std::vector<MeterState::RateFrames> all = s.framesPerRate();
    // An empty list means that the frames per rate are unknown, so there is no number to print and
    // " Hz" is left off.
    if (all.empty()) {
        return "mixed sample rates";
    }
    std::string text;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The last entry gets " and ", those between get a comma: 44100, 48000 and 96000 become
        // "44100, 48000 and 96000 Hz". A single rate takes the first branch and has no separator.
        text += (i == 0 ? "" : i + 1 == all.size() ? " and " : ", ") + std::to_string(all[i].sampleRate);
    }
    return text + " Hz";
}

// The items are held in a list of their own while the interpreter lock is
// released, whatever iterable (a generator, say) gave them.
MeterState merge(const py::iterable& states) {
    // A generator is run to its end here, so an exception it raises comes out before any merging
    // starts.
    const py::list items(states);
    // Pointers into the Python objects, so no state is copied; they are good only while those
    // objects live. A state listed twice is passed on twice, as nothing here removes duplicates.
    std::vector<const MeterState*> list;
    list.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const py::handle item = items[i];
        // Checked before the cast so that the error can name the position: [state, None] gives
        // "states[1] must be a phonalis.MeterState, got NoneType".
        if (!py::isinstance<MeterState>(item)) {
            throw py::type_error("states[" + std::to_string(i) + "] must be a phonalis.MeterState, got " +
                                 std::string(py::str(py::type::of(item).attr("__name__"))));
        }
        list.push_back(&item.cast<const MeterState&>());
    }
    // Tested after the loop because an iterable such as a generator has no length until it has
    // been read.
    if (list.empty()) {
        throw py::value_error("states must hold at least one phonalis.MeterState, got none");
    }
    // Released only now, since the loop and its errors work on Python objects and need the lock.
    py::gil_scoped_release release;
    return mergeStates(list);
}

}  // namespace

// The class is registered before the functions that take or return it, since pybind11 writes their
// signatures as they are defined and can then use the Python name.
void bindMeterState(py::module_& m) {
    py::class_<MeterState> cls(m, "MeterState", stateDoc);
    cls.def_static("from_bytes", &fromBuffer, py::arg("data"),
                   "The state stored in `data` by to_bytes(). Raises ValueError for bytes that are truncated, "
                   "corrupted, of another format version or otherwise not a valid state.");
    cls.def("to_bytes", &toBytes,
            "The state in the library's compact, versioned, checksummed binary format (a few kilobytes for a "
            "histogram state).");
    cls.def("to_histogram", &MeterState::toHistogram,
            "The same measurement on the histogram: a block-list state's blocks counted in the bins a histogram "
            "meter counts them in, equal to the state a histogram meter gives for the same audio (to_bytes() "
            "identical), so that exact per-file figures and histogram states, whose merges are exact in any "
            "order, come from one measurement. A histogram state is returned as it is.");
    cls.def("integrated", &MeterState::integrated,
            "Integrated loudness in LUFS; minus infinity when no block passed the gates.");
    cls.def("relative_threshold", &MeterState::relativeThreshold,
            "The relative gate of the integrated loudness in LUFS; -70.0 when there is no block.");
    cls.def("loudness_range", &MeterState::loudnessRange, "Loudness range in LU; 0.0 when there is nothing to measure.");
    cls.def(
        "loudness_range_bounds",
        [](const MeterState& s) {
            // One call supplies all three values, so the range and its two ends belong to the same
            // calculation.
            const LoudnessRangeBounds b = s.loudnessRangeBounds();
            return py::make_tuple(b.range, b.low, b.high);
        },
        "(range LU, low LUFS, high LUFS): the range and the short-term loudness of its 10th and 95th percentiles "
        "(minus infinity when there is none).");
    // The member name appears twice because it is overloaded: the template's parameter types pick
    // the overload taking a channel first and the one without arguments second.
    cls.def("sample_peak", &peak<Mode::SamplePeak, &MeterState::samplePeak, &MeterState::samplePeak>,
            py::arg("channel") = py::none(), py::kw_only(), py::arg("linear") = false,
            "Sample peak in dBFS (linear=True: as an amplitude, 1.0 full scale), of one channel or the largest. "
            "Raises ValueError when the state holds no sample peaks (a meter built without sample_peak).");
    cls.def("true_peak", &peak<Mode::TruePeak, &MeterState::truePeak, &MeterState::truePeak>,
            py::arg("channel") = py::none(), py::kw_only(), py::arg("linear") = false,
            "True peak in dBTP (linear=True: as an amplitude), of one channel or the largest. Raises ValueError "
            "when the state holds no true peaks (measured with true_peak=False, or merged with such a state).");
    cls.def_property_readonly(
        "kind", [](const MeterState& s) { return s.kind() == MeterState::Kind::Histogram ? "histogram" : "block_list"; },
        "\"histogram\" or \"block_list\": the meter's calculator.");
    cls.def_property_readonly(
        "mode",
        [](const MeterState& s) {
            // Calling the IntFlag class with the number gives a combination of flags as readily as
            // a single one. The class is looked up when the property is read, so bindMode need not
            // have run before this definition.
            return py::module_::import("phonalis").attr("Mode")(static_cast<unsigned>(s.mode()));
        },
        "What the meter measured, as phonalis.Mode flags (after a merge: what every state measured).");
    cls.def_property_readonly("channels", &MeterState::channels,
                              "Number of channels; 0 after merging different counts (see mixed_parameters).");
    cls.def_property_readonly("sample_rate", &MeterState::sampleRate,
                              "Sample rate in hertz; 0 after merging different rates (see frames_per_rate).");
    cls.def_property_readonly("frames", &MeterState::frames,
                              "Frames measured (summed over merged states, whatever their rates).");
    cls.def_property_readonly("mixed_parameters", &mixedParameters,
                              "What differs among the merged states: a tuple of \"channels\" and \"sample_rate\", "
                              "() when they all agree.");
    cls.def_property_readonly("frames_per_rate", &framesPerRate,
                              "The frames measured at each sample rate, {rate: frames} by ascending rate; {} when "
                              "unknown (a state of different rates stored by an earlier version).");
    cls.def_property_readonly("duration_s", &MeterState::durationSeconds,
                              "Seconds measured: frames / sample_rate, summed over the rates after merging "
                              "different ones; NaN when the frames per rate are unknown.");
    cls.def_property_readonly("block_count", &MeterState::blockCount, "Number of 400 ms gating blocks held.");
    cls.def_property_readonly("short_term_block_count", &MeterState::shortTermBlockCount,
                              "Number of 3 s short-term blocks held.");
    // Pickled as a call of _meter_state_from_bytes with the state's bytes,
    // which the reader checks; never through __new__ and __setstate__.
    refuseNew(cls, "Meter.state(), Measurement.state, MeterState.from_bytes() and merge_states() give states");
    // Pickle stores a function by its module and name, so renaming this one would make pickles
    // already written unreadable.
    defineModuleFunction<&fromBuffer>(
        m, "_meter_state_from_bytes", py::arg("data"),
        "Rebuilds a pickled phonalis.MeterState, as MeterState.from_bytes().");
    // Read back only after the definition above has added it; the lambda then keeps its own
    // reference.
    const py::object restore = m.attr("_meter_state_from_bytes");
    // The pair is a callable and its argument tuple, here the state's bytes. The copy module uses
    // __reduce__ too, so copying a state also goes through them.
    cls.def("__reduce__", [restore](const MeterState& s) { return py::make_tuple(restore, py::make_tuple(toBytes(s))); });
    cls.def("__eq__", [](const MeterState& a, const py::object& b) -> py::object {
        if (!py::isinstance<MeterState>(b)) {
            // NotImplemented lets Python ask the other operand and then fall back on identity, so
            // state == 3 is False and not an error. It is borrowed because the returned object
            // gives up a reference of its own.
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        // Equality is that of the stored form. Each comparison serialises both states, which costs
        // time and memory for long block lists.
        return py::bool_(a.toBytes() == b.cast<const MeterState&>().toBytes());
    });
    // States compare by content but offer no matching hash, so they cannot be dict keys or set
    // members.
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [](const MeterState& s) {
        // A stereo histogram state might read "<phonalis.MeterState histogram, 2 channels, 48000
        // Hz, 480000 frames, 97 blocks>". With differing channel counts the words "mixed channel
        // counts" replace both the number and " channels".
        return "<phonalis.MeterState " + std::string(s.kind() == MeterState::Kind::Histogram ? "histogram" : "block_list") +
               ", " + (s.channelCountsDiffer() ? std::string("mixed channel counts") : std::to_string(s.channels()) +
               " channels") + ", " + rates(s) + ", " + std::to_string(s.frames()) + " frames, " +
               std::to_string(s.blockCount()) + " blocks>";
    });

    m.def("merge_states", &merge, py::arg("states"), mergeDoc);
}

}  // namespace phonalis::python
