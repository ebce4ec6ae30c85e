/*
 * Presents a Measurement to Python as a class with read-only attributes, a dict and a pickle. The
 * table from programmeFields() drives the attributes, the dict and the pickled figures, so a
 * figure added there appears in all three. Pickling goes through state(), and the way back runs
 * from _measurement_from_state to fromState(), which brings an older tuple into the current dict
 * form, and then to fromDict(), which checks the keys and their values before the object is
 * returned. Curves and normalisation figures become namedtuples whose field order must agree with
 * the code that fills them. bindMeasurement() registers it all at import.
 */
#include "measurement.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings.hpp"
#include "instance_creation.hpp"
#include "module_functions.hpp"
#include "phonalis/limits.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace phonalis::python {

namespace {

// Marks the sample and true peaks of a failed file in failedMeasurement().
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// An empty string is how a text field says it was not set, so Python sees None and not "". The
// explicit py::object gives both branches a common type.
py::object textOrNone(const std::string& text) { return text.empty() ? py::object(py::none()) : py::str(text); }

// A path kept as the operating system's bytes, shown as os.fsdecode shows it.
py::object pathOrNone(const std::string& path) {
    // fsdecode() copes with bytes that are not valid UTF-8, which a plain conversion to str would
    // refuse.
    return path.empty() ? py::object(py::none()) : py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

py::list channelPeaks(const Measurement& m) {
    py::list peaks;
    for (std::size_t c = 0; c < m.result.channelPeaks.size(); ++c) {
        const ChannelPeak& p = m.result.channelPeaks[c];
        // Channels count from 1 in Python: index 0 becomes channel 1. Labels may be absent
        // altogether, so a channel without one gets None.
        peaks.append(py::dict("channel"_a = c + 1,
                              "label"_a = c < m.labels.size() ? py::object(py::str(m.labels[c])) : py::none(),
                              "sample_peak_dbfs"_a = p.samplePeakDbfs, "true_peak_dbtp"_a = p.truePeakDbtp));
    }
    return peaks;
}

py::object curves(const Measurement& m) {
    if (!m.result.curves) {
        return py::none();
    }
    const LoudnessCurves& c = *m.result.curves;
    // Without a base object, py::array_t copies the data, so the arrays remain valid after the
    // measurement is gone.
    const auto array = [](const std::vector<double>& values) { return py::array_t<double>(values.size(), values.data()); };
    // The class is looked up on the phonalis package at call time. The arguments are positional
    // and follow the field order set in bindMeasurement(), with the hop last; the pickled tuple
    // has the hop first.
    return py::module_::import("phonalis").attr("Curves")(array(c.times), array(c.momentary), array(c.shortterm),
                                                          c.hopMs);
}

py::object normalization(const Measurement& m) {
    if (!m.normalization) {
        return py::none();
    }
    const CopyFigures& n = *m.normalization;
    // Seven positional values in the order of the namedtuple's fields. readNormalization() reads
    // them back by the same positions.
    return py::module_::import("phonalis").attr("Normalization")(n.gainDb, n.wantedDb, n.limitedByTruePeak,
                                                                 n.limiter, n.maxReductionDb, n.secondsAbove1Db,
                                                                 n.passes);
}

// Keys in the scanner's order: the file, its format, the figures, the peaks.
py::dict asDict(const Measurement& m) {
    // The dict takes one of several shapes. A failed file has just its path and reason, an album
    // has its count and the figures, and a single programme has its format as well. Curves and
    // state are left out.
    py::dict d;
    if (!m.file.empty()) {
        d["file"] = pathOrNone(m.file);
    }
    // Returns before the figures, which are unset for a failed file.
    if (!m.error.empty()) {
        d["error"] = m.error;
        return d;
    }
    if (m.files > 0) {
        d["files"] = m.files;  // an album, which the scanner reports with its figures alone
    } else {
        // An array has no container, so it skips these keys but still gets the rate, channels and
        // layout below.
        if (!m.container.empty()) {
            d["container"] = m.container;
            d["encoding"] = m.encoding;
            // The same text under a second name, as the codec and encoding attributes also are.
            d["codec"] = m.encoding;
            d["reader"] = m.reader;
            d["tracks"] = m.tracks;
        }
        d["sample_rate"] = m.result.sampleRate;
        d["channels"] = m.result.channels;
        d["layout"] = m.layout ? py::object(py::str(*m.layout)) : py::object(py::none());
        d["unmeasured_channels"] = m.unmeasured;
        d["frames"] = m.result.frames;
    }
    for (const ProgrammeField& field : programmeFields()) {
        // The table holds a pointer to member, which picks the double out of the result; the key
        // beside it is the JSON name.
        d[field.key] = m.result.*field.value;
    }
    d["too_short"] = m.result.tooShort;
    if (!m.result.channelPeaks.empty()) {
        d["channel_peaks"] = channelPeaks(m);
    }
    if (m.normalization) {
        // Makes a plain dict out of the namedtuple, so the nested figures have named keys too.
        d["normalization"] = normalization(m).attr("_asdict")();
    }
    return d;
}

// The pickle's version: 2 keys everything by name, the figures by their
// JSON keys. Version 1 was a tuple of 18, 20 or 21 fields, the figures a list
// in the order of version1Figures.
constexpr long pickleVersion = 2;
// Positions carry the meaning here: the names are matched to a stored list by index, and floats()
// demands exactly this many values. New figures belong in the programme table, not here, or older
// tuples would be refused.
constexpr const char* version1Figures[] = {
    "integrated_lufs",    "loudness_range_lu", "range_low_lufs", "range_high_lufs", "max_momentary_lufs",
    "max_shortterm_lufs", "sample_peak_dbfs",  "true_peak_dbtp", "duration_s",      "relative_gate_lufs",
};
// The keys of version 2 after the figures, which are also the fields of
// version 1 from its second on, in its order.
constexpr const char* pickleKeys[] = {
    "sample_peak", "true_peak", "channel_peaks", "frames", "channels", "sample_rate", "too_short",
    "curves",      "labels",    "file",          "container", "encoding", "error", "files", "state",
    "layout",      "unmeasured_channels", "reader", "tracks", "normalization",
};

// Everything, curves included, as plain values keyed by name.
py::dict state(const Measurement& m) {
    // Keyed by name, so a figure added to the table later does not shift the others in stored
    // pickles.
    py::dict figures;
    for (const ProgrammeField& field : programmeFields()) {
        figures[field.key] = m.result.*field.value;
    }
    std::vector<std::vector<double>> peaks;
    for (const ChannelPeak& p : m.result.channelPeaks) {
        // The order is linear sample peak, linear true peak, then both in decibels. fromDict()
        // takes the four values back by position.
        peaks.push_back({p.samplePeak, p.truePeak, p.samplePeakDbfs, p.truePeakDbtp});
    }
    // None stands for curves that were not asked for, and fromDict() leaves them unset in that
    // case.
    py::object curveState = py::none();
    if (m.result.curves) {
        const LoudnessCurves& c = *m.result.curves;
        // The hop comes first, then three lists of equal length; readCurves() relies on this
        // order.
        curveState = py::make_tuple(c.hopMs, c.times, c.momentary, c.shortterm);
    }
    py::object stateBytes = py::none();
    if (m.state) {
        const std::vector<std::uint8_t> bytes = m.state->toBytes();
        // py::bytes copies the buffer, so the vector may go out of scope at the end of this block.
        stateBytes = py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The keys must be "version", "figures" and the entries of pickleKeys, 22 in all; fromDict()
    // refuses a dict with one more or one fewer. The path is stored as bytes so that names that
    // are not UTF-8 survive the round trip. The normalisation stays a namedtuple, which the reader
    // accepts because it is a subclass of tuple.
    return py::dict("version"_a = pickleVersion, "figures"_a = figures, "sample_peak"_a = m.result.samplePeak,
                    "true_peak"_a = m.result.truePeak, "channel_peaks"_a = peaks, "frames"_a = m.result.frames,
                    "channels"_a = m.result.channels, "sample_rate"_a = m.result.sampleRate,
                    "too_short"_a = m.result.tooShort, "curves"_a = curveState, "labels"_a = m.labels,
                    "file"_a = py::bytes(m.file), "container"_a = m.container, "encoding"_a = m.encoding,
                    "error"_a = m.error, "files"_a = m.files, "state"_a = stateBytes, "layout"_a = m.layout,
                    "unmeasured_channels"_a = m.unmeasured, "reader"_a = m.reader, "tracks"_a = m.tracks,
                    "normalization"_a = m.normalization ? py::object(normalization(m)) : py::object(py::none()));
}

// One place for the wording, so the checks below raise ValueError with the same opening. It does
// not return, which lets callers go on as if the check had passed.
[[noreturn]] void notAPickle(const std::string& why) {
    throw py::value_error("not a pickled phonalis.Measurement: " + why);
}

// One value as `T`, or a ValueError naming it.
template <typename T>
T valueAs(py::handle value, const std::string& name) {
    // The type is checked before the cast because pybind11's conversions are more lenient: they
    // would take an int for a double. Here 1 is refused where 1.0 is expected.
    if constexpr (std::is_same_v<T, double>) {
        if (!PyFloat_Check(value.ptr())) {
            notAPickle(name + " is not a float");
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        // bool is an integral type in C++ too, so its branch has to stand before the integral one.
        if (!PyBool_Check(value.ptr())) {
            notAPickle(name + " is not a bool");
        }
    } else if constexpr (std::is_integral_v<T>) {
        // In Python a bool is an int, so without the second test True would pass as the number 1.
        if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
            notAPickle(name + " is not an int");
        }
    }
    // Catches what the type test lets through: a Python int too large for T, such as 2**40 for a
    // 32-bit int, or a negative one for an unsigned type.
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        notAPickle(name + " has the wrong type or is out of range");
    }
}

// Field `index` of a tuple as `T`.
template <typename T>
T field(const py::tuple& s, std::size_t index, const char* name) {
    return valueAs<T>(s[index], name);
}

// Reads a list of floats strictly. An expected count of 0 means any length, as for the curves;
// channel peaks ask for 4.
std::vector<double> floats(py::handle value, const char* name, std::size_t expected = 0) {
    if (!py::isinstance<py::list>(value)) {
        notAPickle(std::string(name) + " is not a list");
    }
    std::vector<double> out;
    for (const py::handle item : py::reinterpret_borrow<py::list>(value)) {
        // Stops at the first item that is not a float, ints included, so the cast below needs no
        // conversion.
        if (!PyFloat_Check(item.ptr())) {
            notAPickle(std::string(name) + " holds something other than floats");
        }
        out.push_back(item.cast<double>());
    }
    if (expected != 0 && out.size() != expected) {
        notAPickle(std::string(name) + " holds " + std::to_string(out.size()) + " values, not " +
                   std::to_string(expected));
    }
    return out;
}

// A version 1 tuple as the version 2 dict: its figures keyed by the names
// they had then, its other fields by theirs; a tuple of 18 fields, pickled
// before measurements said which reader and tracks read a file, is one
// without them, and one of 20 one without the figures of a normalised copy.
py::dict fromVersion1(const py::tuple& s) {
    // The figures plus the 20 names in pickleKeys make 21 fields.
    constexpr std::size_t fields = 1 + std::size(pickleKeys);
    // Accepts 21, 20 and 18 fields. A tuple of 19 would end between reader and tracks, which were
    // added together, so it is refused.
    if (s.size() != fields && s.size() != fields - 1 && s.size() != fields - 3) {
        notAPickle("a state of " + std::to_string(s.size()) + " fields, not " + std::to_string(fields));
    }
    // The expected size bounds the loop below, which indexes version1Figures with the same i.
    const std::vector<double> values = floats(s[0], "the figures", std::size(version1Figures));
    py::dict figures;
    for (std::size_t i = 0; i < values.size(); ++i) {
        figures[version1Figures[i]] = values[i];
    }
    // Sets defaults for the three fields that shorter tuples lack; the loop below overwrites them
    // where the tuple has them. The version is kept so that the number of keys is the one
    // fromDict() demands.
    py::dict d("version"_a = 1, "figures"_a = figures, "reader"_a = "", "tracks"_a = py::list(),
               "normalization"_a = py::none());
    for (std::size_t i = 1; i < s.size(); ++i) {
        // Field 0 was the figures, hence the shift by one: s[1] is "sample_peak", and the last
        // field of an 18-field tuple, s[17], is "unmeasured_channels".
        d[pickleKeys[i - 1]] = s[i];
    }
    return d;
}

// The dict that state() makes (or that fromVersion1 made of an older tuple),
// checked key by key: types, sizes and the ranges the module relies on;
// anything else is a ValueError. A figure of the table that the pickle lacks
// (one added since it was made) is NaN, as an unset figure is.
// The figures of the table, keyed by name.
void readFigures(py::handle value, ProgrammeResult& result) {
    // Works through the keys that are present, so a figure missing from the dict keeps the value
    // that a new ProgrammeResult gives it.
    if (!py::isinstance<py::dict>(value)) {
        notAPickle("the figures are not a dict");
    }
    for (const auto& [key, figure] : py::reinterpret_borrow<py::dict>(value)) {
        if (!py::isinstance<py::str>(key)) {
            notAPickle("a figure's key is not a str");
        }
        const std::string name = key.cast<std::string>();
        // This local hides the function template field() inside the loop. It stays null when no
        // name in the table matches.
        const ProgrammeField* field = nullptr;
        for (const ProgrammeField& f : programmeFields()) {
            if (name == f.key) {
                field = &f;
            }
        }
        // An unknown name is refused instead of dropped, as its value would otherwise be lost
        // without notice.
        if (field == nullptr) {
            notAPickle("unknown figure '" + name + "'");
        }
        // The arrow binds more tightly than the pointer-to-member operator, so this reads
        // result.*(field->value), the member that the table entry points to.
        result.*field->value = valueAs<double>(figure, "the figure " + name);
    }
}

LoudnessCurves readCurves(py::handle value) {
    // The length has to be checked first, since the four positions are read without further tests.
    if (!py::isinstance<py::tuple>(value) || py::len(value) != 4) {
        notAPickle("the curves are not a tuple of 4");
    }
    const auto c = py::reinterpret_borrow<py::tuple>(value);
    // Braced initialisers are evaluated from left to right, so a pickle with several faults is
    // reported by the first of them, starting with the hop.
    LoudnessCurves curves{field<double>(c, 0, "the curves' hop"), floats(c[1], "the curves' times"),
                          floats(c[2], "the momentary curve"), floats(c[3], "the short-term curve")};
    // Written as a negation so that NaN fails as well: every comparison with NaN is false, so a
    // plain test for hopMs <= 0 would let it through. Infinity is caught by isfinite().
    if (!(curves.hopMs > 0.0) || !std::isfinite(curves.hopMs)) {
        notAPickle("the curves' hop is not a positive number of milliseconds");
    }
    // A time and its two loudness values share one index, so the three lists must be equally long.
    // Empty ones pass.
    if (curves.momentary.size() != curves.times.size() || curves.shortterm.size() != curves.times.size()) {
        notAPickle("the curves differ in length");
    }
    return curves;
}

// The two names go into the messages alone: list is the plural for the container, item the
// singular for an entry.
std::vector<std::string> readStrings(py::handle value, const char* list, const char* item) {
    if (!py::isinstance<py::list>(value)) {
        notAPickle(std::string("the ") + list + " are not a list");
    }
    std::vector<std::string> out;
    for (const py::handle s : py::reinterpret_borrow<py::list>(value)) {
        if (!py::isinstance<py::str>(s)) {
            notAPickle(std::string("a ") + item + " is not a str");
        }
        out.push_back(s.cast<std::string>());
    }
    return out;
}

// A list of ints from 1 to `most` (`item`: "a track"); `outside` says why one
// beyond is wrong.
std::vector<int> readNumbers(py::handle value, const char* list, const char* item, long most,
                             const std::function<std::string(long)>& outside) {
    if (!py::isinstance<py::list>(value)) {
        notAPickle(std::string("the ") + list + " are not a list");
    }
    std::vector<int> out;
    for (const py::handle n : py::reinterpret_borrow<py::list>(value)) {
        // A bool would pass as 0 or 1, so it is refused explicitly.
        if (!PyLong_Check(n.ptr()) || PyBool_Check(n.ptr())) {
            notAPickle(std::string(item) + " is not an int");
        }
        const long number = n.cast<long>();
        // Both ends are included. With most at 0, as for a measurement without channels, no number
        // is accepted and the list has to be empty.
        if (number < 1 || number > most) {
            notAPickle(outside(number));
        }
        // The number lies between 1 and most, and the callers pass a channel count or 4096, so it
        // fits an int.
        out.push_back(static_cast<int>(number));
    }
    return out;
}

CopyFigures readNormalization(py::handle value) {
    // A namedtuple counts as a tuple here, so the value written by state() passes.
    if (!py::isinstance<py::tuple>(value) || py::len(value) != 7) {
        notAPickle("the normalization is not a tuple of 7");
    }
    const auto n = py::reinterpret_borrow<py::tuple>(value);
    // The positions follow the namedtuple set up in bindMeasurement(), which has the limit flag
    // and the limiter flag side by side; swapping them would pass the type checks unnoticed.
    return CopyFigures{field<double>(n, 0, "gain_db"),
                       field<double>(n, 1, "wanted_gain_db"),
                       field<bool>(n, 2, "limited_by_true_peak"),
                       field<bool>(n, 3, "limiter"),
                       field<double>(n, 4, "max_reduction_db"),
                       field<double>(n, 5, "seconds_above_1db"),
                       field<int>(n, 6, "passes")};
}

std::string readStr(py::handle value, const char* name) {
    if (!py::isinstance<py::str>(value)) {
        notAPickle(std::string("the ") + name + " is not a str");
    }
    return value.cast<std::string>();
}

Measurement fromDict(const py::dict& s) {
    // Missing keys are looked for before the count is compared, so the message can name the key.
    if (!s.contains("figures")) {
        notAPickle("the key 'figures' is missing");
    }
    for (const char* key : pickleKeys) {
        if (!s.contains(key)) {
            notAPickle(std::string("the key '") + key + "' is missing");
        }
    }
    // With the required keys known to be present, a different count means an extra key: 23 keys,
    // for instance, where 22 are expected. The 2 stands for "version" and "figures", which are not
    // in pickleKeys.
    if (s.size() != 2 + std::size(pickleKeys)) {
        notAPickle("a state of " + std::to_string(s.size()) + " keys, not " +
                   std::to_string(2 + std::size(pickleKeys)));
    }
    // Every lookup below goes through this after the presence check, so a key error cannot arise
    // from the names in pickleKeys.
    const auto at = [&s](const char* key) { return s[py::str(key)]; };
    Measurement m;
    readFigures(at("figures"), m.result);
    m.result.samplePeak = valueAs<double>(at("sample_peak"), "the sample peak");
    m.result.truePeak = valueAs<double>(at("true_peak"), "the true peak");
    if (!py::isinstance<py::list>(at("channel_peaks"))) {
        notAPickle("the channel peaks are not a list");
    }
    for (const py::handle p : py::reinterpret_borrow<py::list>(at("channel_peaks"))) {
        const std::vector<double> v = floats(p, "a channel's peaks", 4);
        // The braces fill ChannelPeak in the order state() wrote it: linear sample and true peak,
        // then their decibel values. floats() has already ensured that there are four.
        m.result.channelPeaks.push_back({v[0], v[1], v[2], v[3]});
    }
    m.result.frames = valueAs<std::uint64_t>(at("frames"), "the frame count");
    m.result.channels = valueAs<int>(at("channels"), "the channel count");
    m.result.sampleRate = valueAs<long>(at("sample_rate"), "the sample rate");
    m.result.tooShort = valueAs<bool>(at("too_short"), "too_short");
    // Comes before the cast to size_t below, in which a negative count would become a huge one.
    if (m.result.channels < 0 || m.result.channels > maxChannelCount) {
        notAPickle("channel count " + std::to_string(m.result.channels) + " is not 0 to " +
                   std::to_string(maxChannelCount));
    }
    // Zero is allowed because an album of files with different rates has no single one.
    if (m.result.sampleRate != 0 && (m.result.sampleRate < minSampleRate || m.result.sampleRate > maxSampleRate)) {
        notAPickle("sample rate " + std::to_string(m.result.sampleRate) + " Hz is not 0 or " +
                   std::to_string(minSampleRate) + " to " + std::to_string(maxSampleRate) + " Hz");
    }
    const auto channels = static_cast<std::size_t>(m.result.channels);
    // No peaks at all is accepted, as a failed file has none; otherwise there must be one entry
    // per channel.
    if (!m.result.channelPeaks.empty() && m.result.channelPeaks.size() != channels) {
        notAPickle(std::to_string(m.result.channelPeaks.size()) + " channel peaks for " + std::to_string(channels) +
                   " channels");
    }
    if (!at("curves").is_none()) {
        m.result.curves = readCurves(at("curves"));
    }
    m.labels = readStrings(at("labels"), "labels", "label");
    // Like the peaks, labels are either absent or complete: 6 channels take 0 or 6 labels.
    if (!m.labels.empty() && m.labels.size() != channels) {
        notAPickle(std::to_string(m.labels.size()) + " labels for " + std::to_string(channels) + " channels");
    }
    if (!py::isinstance<py::bytes>(at("file"))) {
        notAPickle("the file is not bytes");
    }
    // Takes the raw bytes as they are, without decoding, which restores exactly what state()
    // stored.
    m.file = at("file").cast<std::string>();
    m.container = readStr(at("container"), "container");
    m.encoding = readStr(at("encoding"), "encoding");
    m.error = readStr(at("error"), "error");
    m.files = valueAs<int>(at("files"), "the file count");
    if (m.files < 0) {
        notAPickle("the file count is negative");
    }
    if (!at("state").is_none()) {
        if (!py::isinstance<py::bytes>(at("state"))) {
            notAPickle("the measurement state is not bytes");
        }
        // A named copy, because the span below merely points into it and needs it to live until
        // fromBytes() returns.
        const std::string bytes = at("state").cast<std::string>();
        m.state = MeterState::fromBytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // Tested here so that a wrong type gives the pickle's own ValueError and not a cast error from
    // the line below.
    if (!at("layout").is_none() && !py::isinstance<py::str>(at("layout"))) {
        notAPickle("the layout is neither None nor a str");
    }
    // None becomes an empty optional, which as_dict() and the attribute show as None again.
    m.layout = at("layout").cast<std::optional<std::string>>();
    // The upper limit is the channel count, so that must have been read and checked earlier. With
    // 6 channels, 6 passes and 7 is refused.
    m.unmeasured = readNumbers(at("unmeasured_channels"), "unmeasured channels", "an unmeasured channel",
                               m.result.channels, [&](long channel) {
                                   return "unmeasured channel " + std::to_string(channel) + " is not one of the " +
                                          std::to_string(m.result.channels) + " channels";
                               });
    m.reader = readStr(at("reader"), "reader");
    // Empty is accepted for arrays, albums and older tuples, which name no reader.
    if (!m.reader.empty() && m.reader != "libsndfile" && m.reader != "gstreamer") {
        notAPickle("the reader '" + m.reader + "' is neither libsndfile nor gstreamer");
    }
    m.tracks = readNumbers(at("tracks"), "tracks", "a track", 4096, [](long track) {
        return "track " + std::to_string(track) + " is not a track number (1 to 4096)";
    });
    if (!at("normalization").is_none()) {
        m.normalization = readNormalization(at("normalization"));
    }
    return m;
}

// A pickled state of any version this module reads.
Measurement fromState(const py::object& s) {
    // A tuple has no version entry; being a tuple is what marks it as version 1, and its length
    // tells the variants apart.
    if (py::isinstance<py::tuple>(s)) {
        return fromDict(fromVersion1(py::reinterpret_borrow<py::tuple>(s)));
    }
    // Neither form at all is a TypeError, while a dict or tuple with wrong contents is a
    // ValueError.
    if (!py::isinstance<py::dict>(s)) {
        throw py::type_error("a pickled phonalis.Measurement is a dict or a tuple, not " +
                             py::str(py::type::of(s).attr("__name__")).cast<std::string>());
    }
    const auto d = py::reinterpret_borrow<py::dict>(s);
    if (!d.contains("version")) {
        notAPickle("the key 'version' is missing");
    }
    const long version = valueAs<long>(d["version"], "the version");
    // Tested before the general mismatch, to tell the user that a newer release is needed instead
    // of calling the data unknown.
    if (version > pickleVersion) {
        notAPickle("version " + std::to_string(version) + " was made by a newer phonalis; this one reads versions 1 to " +
                   std::to_string(pickleVersion));
    }
    // What is left here is below 2. A dict that claims version 1 is refused as well, since that
    // version was a tuple.
    if (version != pickleVersion) {
        notAPickle("version " + std::to_string(version) + " is unknown");
    }
    return fromDict(d);
}

// Two decimals for the repr: -23.014 gives "-23.01", and infinities and NaN come out as words.
// snprintf() cuts off what exceeds the buffer, so an extreme value is shortened and not written
// past the end.
std::string shortFigure(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

constexpr const char* measurementDoc = R"(The figures of one programme: an array, a file or an album of several.

Attributes are named like the keys of phonalis-scan --json, so that both
report one schema: loudness in LUFS, the range in LU, peaks in dBFS / dBTP,
the duration in seconds. Minus infinity stands where nothing could be
measured (silence, or less than 400 ms of audio: then too_short is True);
true_peak_dbtp is NaN when true peaks were not measured. A file of a batch
that could not be measured has its reason in `error` and NaN figures.
Measurements pickle (a pickle is checked before it becomes one), and
as_dict() gives the keys and values as a dict. They come from measure(),
measure_many(), measure_file(), measure_files() and normalize_file(), never
from the class.)";

}  // namespace

Measurement failedMeasurement(const std::string& file, const std::string& error) {
    // No state is set, and measureFiles() uses that to keep the file out of the album.
    Measurement m;  // its figures unset: NaN
    m.result.samplePeak = notANumber;
    m.result.truePeak = notANumber;
    m.result.tooShort = false;  // it failed; its length is not the reason
    m.file = file;
    m.error = error;
    return m;
}

void bindMeasurement(py::module_& m) {
    // The module name makes pickle look for the class as phonalis.Curves; without it, namedtuple
    // would record the module it was called from. The field order is the one curves() fills by
    // position.
    m.attr("Curves") = py::module_::import("collections").attr("namedtuple")(
        "Curves", py::make_tuple("times", "momentary", "short_term", "hop_ms"), "module"_a = "phonalis");
    m.attr("Curves").attr("__doc__") =
        "Momentary and short-term loudness curves: NumPy arrays of the end times of the windows in seconds (the "
        "first at 0.4 s, then one every hop_ms milliseconds) and of the loudness in LUFS at those times.";

    // A pickled measurement can contain one of these, and pickle finds the class again by the
    // module and name given here.
    m.attr("Normalization") = py::module_::import("collections").attr("namedtuple")(
        "Normalization",
        py::make_tuple("gain_db", "wanted_gain_db", "limited_by_true_peak", "limiter", "max_reduction_db",
                       "seconds_above_1db", "passes"),
        "module"_a = "phonalis");
    m.attr("Normalization").attr("__doc__") =
        "How normalize_file() gained its copy: the gain applied in dB (with the limiter: before it), the gain to the "
        "target, whether the true-peak ceiling lowered the gain (gain alone), whether the limiter was used, the "
        "most gain reduction it applied in dB, how long it reduced the gain by more than 1 dB in seconds, and the "
        "passes of its gain search (0 without the limiter).";

    py::class_<Measurement> cls(m, "Measurement", measurementDoc);
    for (const ProgrammeField& field : programmeFields()) {
        // Copied out of the table entry because the getter below outlives the loop. Capturing the
        // pointer to member by value gives each property its own figure.
        const auto value = field.value;
        // Looks at the first character of the unit: "LUFS" gives "In LUFS.", and an empty unit
        // gives "In units.".
        const std::string doc = std::string("In ") + (*field.unit ? field.unit : "units") + ".";
        cls.def_property_readonly(
            field.attribute, [value](const Measurement& self) { return self.result.*value; }, doc.c_str());
    }
    // The table the attributes, as_dict and the pickle are made from, for the
    // check of the type stub: (name, unit, JSON key, attribute) per figure.
    py::list table;
    for (const ProgrammeField& field : programmeFields()) {
        table.append(py::make_tuple(field.name, field.unit, field.key, field.attribute));
    }
    // Stored as a tuple so that the list cannot be changed from Python after import.
    m.attr("_programme_figures") = py::tuple(table);
    cls.def_property_readonly(
        "sample_rate", [](const Measurement& self) { return self.result.sampleRate; },
        "Sample rate in hertz (0 for an album of several rates).");
    cls.def_property_readonly(
        "channels", [](const Measurement& self) { return self.result.channels; },
        "Number of channels (0 for an album of several channel counts).");
    cls.def_property_readonly(
        "frames", [](const Measurement& self) { return self.result.frames; }, "Number of frames measured.");
    cls.def_property_readonly(
        "too_short", [](const Measurement& self) { return self.result.tooShort; },
        "True when the audio is shorter than one 400 ms gating block: no integrated loudness and no maxima.");
    cls.def_property_readonly(
        "layout", [](const Measurement& self) { return self.layout; },
        "The channel layout measured with: its name (\"5.1\", ...) or its BS.2051 labels, one per channel "
        "(\"M+030,M-030,M+000,LFE1,M+110,M-110\"; \"-\" for a channel of no known position, measured at weight "
        "1.0); a file's own layout by its container unless layout= was given. None for the default roles of an "
        "array, roles given one by one, an album and a file that could not be measured.");
    cls.def_property_readonly(
        "unmeasured_channels", [](const Measurement& self) { return self.unmeasured; },
        "The channels, numbered from 1, left out of the loudness other than LFE channels: with the default roles "
        "every channel after the sixth; [] when none.");
    // The function itself serves as the getter, so each access builds a new list; changing it does
    // not affect the measurement.
    cls.def_property_readonly("channel_peaks", &channelPeaks,
                              "Per channel: a dict of channel (from 1), label, sample_peak_dbfs and true_peak_dbtp.");
    cls.def_property_readonly("curves", &curves,
                              "The momentary and short-term curves (phonalis.Curves), when asked for; else None.");
    cls.def_property_readonly(
        "file", [](const Measurement& self) { return pathOrNone(self.file); }, "The path of a file, else None.");
    cls.def_property_readonly(
        "container", [](const Measurement& self) { return textOrNone(self.container); },
        "A file's container format (\"WAV (Microsoft)\", \"FLAC\", ...; for a file read through GStreamer its "
        "short name: \"MP4\", \"MOV\", \"MXF\", \"Matroska\", \"WebM\", \"MPEG-TS\", \"ADTS\", ...), else None.");
    cls.def_property_readonly(
        "encoding", [](const Measurement& self) { return textOrNone(self.encoding); },
        "A file's sample encoding (its codec: \"Signed 16 bit PCM\", \"MPEG-4 AAC\", ...), else None.");
    cls.def_property_readonly(
        "codec", [](const Measurement& self) { return textOrNone(self.encoding); },
        "A file's codec (\"Signed 16 bit PCM\", \"FLAC\", \"MPEG-4 AAC\", \"Opus\", ...; the same as encoding), else "
        "None.");
    cls.def_property_readonly(
        "reader", [](const Measurement& self) { return textOrNone(self.reader); },
        "The library that read a file: \"libsndfile\" or \"gstreamer\"; else None.");
    // An empty list means that no file was read, and Python sees None; unmeasured_channels, by
    // contrast, keeps its empty list.
    cls.def_property_readonly(
        "tracks", [](const Measurement& self) { return self.tracks.empty() ? py::object(py::none()) : py::cast(self.tracks); },
        "The audio tracks of a file that were measured, numbered from 1 in the file's order ([1] for a file of "
        "one track); else None.");
    cls.def_property_readonly(
        "files",
        [](const Measurement& self) { return self.files > 0 ? py::object(py::int_(self.files)) : py::none(); },
        "For an album: how many files it pools; else None.");
    cls.def_property_readonly(
        "error", [](const Measurement& self) { return textOrNone(self.error); },
        "Why a file of a batch could not be measured, else None.");
    // pybind11 copies an lvalue by default when casting, so the caller receives a MeterState of
    // its own that outlives the measurement.
    cls.def_property_readonly(
        "state", [](const Measurement& self) { return self.state ? py::cast(*self.state) : py::object(py::none()); },
        "The measurement state (phonalis.MeterState) of the programme, to store, send or merge with others; None "
        "for a file of a batch that could not be measured.");
    cls.def_property_readonly(
        "normalization", &normalization,
        "For the copy that normalize_file() wrote: how it was gained (phonalis.Normalization); else None.");
    cls.def("as_dict", &asDict,
            "The keys and values of phonalis-scan --json for one file (minus infinity as float('-inf') where the "
            "JSON has null), with too_short; a failed file gives only file and error.");
    // Pickled as a call of _measurement_from_state with the checked state,
    // never through __new__ and __setstate__.
    refuseNew(cls,
              "measure(), measure_many(), measure_file(), measure_files() and normalize_file() return measurements");
    defineModuleFunction<&fromState>(
        m, "_measurement_from_state", py::arg("state"),
        "Rebuilds a pickled phonalis.Measurement; ValueError for a state that is not one.");
    // Has to follow the definition above, since it fetches that function from the module.
    const py::object restore = m.attr("_measurement_from_state");
    // Pickle stores the function by name together with its one argument, the dict from state(),
    // and calls it when loading. The lambda holds its own reference to the function. copy.copy()
    // also uses __reduce__, so it takes the same checked way.
    cls.def("__reduce__", [restore](const Measurement& self) { return py::make_tuple(restore, py::make_tuple(state(self))); });
    // A failed file shows its path and reason, since its figures are NaN; the others show four
    // figures with two decimals.
    cls.def("__repr__", [](const Measurement& self) {
        if (!self.error.empty()) {
            // Goes through Python's repr, so quotes and unusual characters in the path are escaped
            // as Python would show them.
            const std::string file =
                self.file.empty() ? "" : "file=" + py::repr(pathOrNone(self.file)).cast<std::string>() + ", ";
            return "phonalis.Measurement(" + file + "error=" + py::repr(py::str(self.error)).cast<std::string>() +
                   ")";
        }
        return "phonalis.Measurement(integrated_lufs=" + shortFigure(self.result.integratedLufs) +
               ", loudness_range_lu=" + shortFigure(self.result.loudnessRangeLu) +
               ", true_peak_dbtp=" + shortFigure(self.result.truePeakDbtp) +
               ", duration_s=" + shortFigure(self.result.durationS) + ")";
    });
}

}  // namespace phonalis::python
