#include "measurement.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "bindings.hpp"
#include <cstdio>

namespace py = pybind11;
using namespace py::literals;

namespace phonalis::python {

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

py::object textOrNone(const std::string& text) { return text.empty() ? py::object(py::none()) : py::str(text); }

// A path kept as the operating system's bytes, shown as os.fsdecode shows it.
py::object pathOrNone(const std::string& path) {
    return path.empty() ? py::object(py::none()) : py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

py::list channelPeaks(const Measurement& m) {
    py::list peaks;
    for (std::size_t c = 0; c < m.result.channelPeaks.size(); ++c) {
        const ChannelPeak& p = m.result.channelPeaks[c];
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
    const auto array = [](const std::vector<double>& values) { return py::array_t<double>(values.size(), values.data()); };
    return py::module_::import("phonalis").attr("Curves")(array(c.times), array(c.momentary), array(c.shortterm),
                                                          c.hopMs);
}

// Keys in the scanner's order: the file, its format, the figures, the peaks.
py::dict asDict(const Measurement& m) {
    py::dict d;
    if (!m.file.empty()) {
        d["file"] = pathOrNone(m.file);
    }
    if (!m.error.empty()) {
        d["error"] = m.error;
        return d;
    }
    if (m.files > 0) {
        d["files"] = m.files;  // an album, which the scanner reports with its figures alone
    } else {
        if (!m.container.empty()) {
            d["container"] = m.container;
            d["encoding"] = m.encoding;
        }
        d["sample_rate"] = m.result.sampleRate;
        d["channels"] = m.result.channels;
        d["layout"] = m.layout ? py::object(py::str(*m.layout)) : py::object(py::none());
        d["unmeasured_channels"] = m.unmeasured;
        d["frames"] = m.result.frames;
    }
    for (const ProgrammeField& field : programmeFields()) {
        d[field.key] = m.result.*field.value;
    }
    d["too_short"] = m.result.tooShort;
    if (!m.result.channelPeaks.empty()) {
        d["channel_peaks"] = channelPeaks(m);
    }
    return d;
}

// Everything, curves included, as plain values.
py::tuple state(const Measurement& m) {
    std::vector<double> figures;
    for (const ProgrammeField& field : programmeFields()) {
        figures.push_back(m.result.*field.value);
    }
    std::vector<std::vector<double>> peaks;
    for (const ChannelPeak& p : m.result.channelPeaks) {
        peaks.push_back({p.samplePeak, p.truePeak, p.samplePeakDbfs, p.truePeakDbtp});
    }
    py::object curveState = py::none();
    if (m.result.curves) {
        const LoudnessCurves& c = *m.result.curves;
        curveState = py::make_tuple(c.hopMs, c.times, c.momentary, c.shortterm);
    }
    py::object stateBytes = py::none();
    if (m.state) {
        const std::vector<std::uint8_t> bytes = m.state->toBytes();
        stateBytes = py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return py::make_tuple(figures, m.result.samplePeak, m.result.truePeak, peaks, m.result.frames, m.result.channels,
                          m.result.sampleRate, m.result.tooShort, curveState, m.labels, py::bytes(m.file), m.container,
                          m.encoding, m.error, m.files, stateBytes, m.layout, m.unmeasured);
}

Measurement fromState(const py::tuple& s) {
    // 16 items before results carried their layout.
    if (s.size() != 16 && s.size() != 18) {
        throw py::value_error("not a pickled phonalis.Measurement");
    }
    Measurement m;
    const auto figures = s[0].cast<std::vector<double>>();
    for (std::size_t i = 0; i < programmeFields().size() && i < figures.size(); ++i) {
        m.result.*programmeFields()[i].value = figures[i];
    }
    m.result.samplePeak = s[1].cast<double>();
    m.result.truePeak = s[2].cast<double>();
    for (const auto& p : s[3].cast<std::vector<std::vector<double>>>()) {
        m.result.channelPeaks.push_back({p.at(0), p.at(1), p.at(2), p.at(3)});
    }
    m.result.frames = s[4].cast<std::uint64_t>();
    m.result.channels = s[5].cast<int>();
    m.result.sampleRate = s[6].cast<long>();
    m.result.tooShort = s[7].cast<bool>();
    if (!s[8].is_none()) {
        const auto c = s[8].cast<py::tuple>();
        m.result.curves = LoudnessCurves{c[0].cast<double>(), c[1].cast<std::vector<double>>(),
                                         c[2].cast<std::vector<double>>(), c[3].cast<std::vector<double>>()};
    }
    m.labels = s[9].cast<std::vector<std::string>>();
    m.file = s[10].cast<std::string>();
    m.container = s[11].cast<std::string>();
    m.encoding = s[12].cast<std::string>();
    m.error = s[13].cast<std::string>();
    m.files = s[14].cast<int>();
    if (!s[15].is_none()) {
        const std::string bytes = s[15].cast<std::string>();
        m.state = MeterState::fromBytes(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    if (s.size() == 18) {
        m.layout = s[16].cast<std::optional<std::string>>();
        m.unmeasured = s[17].cast<std::vector<int>>();
    }
    return m;
}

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
Measurements pickle, and as_dict() gives the keys and values as a dict.)";

}  // namespace

Measurement failedMeasurement(const std::string& file, const std::string& error) {
    Measurement m;
    for (const ProgrammeField& field : programmeFields()) {
        m.result.*field.value = notANumber;
    }
    m.result.samplePeak = notANumber;
    m.result.truePeak = notANumber;
    m.file = file;
    m.error = error;
    return m;
}

void bindMeasurement(py::module_& m) {
    m.attr("Curves") = py::module_::import("collections").attr("namedtuple")(
        "Curves", py::make_tuple("times", "momentary", "short_term", "hop_ms"), "module"_a = "phonalis");
    m.attr("Curves").attr("__doc__") =
        "Momentary and short-term loudness curves: NumPy arrays of the end times of the windows in seconds (the "
        "first at 0.4 s, then one every hop_ms milliseconds) and of the loudness in LUFS at those times.";

    py::class_<Measurement> cls(m, "Measurement", measurementDoc);
    for (const ProgrammeField& field : programmeFields()) {
        const auto value = field.value;
        const std::string doc = std::string("In ") + (*field.unit ? field.unit : "units") + ".";
        cls.def_property_readonly(
            field.key, [value](const Measurement& self) { return self.result.*value; }, doc.c_str());
    }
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
    cls.def_property_readonly("channel_peaks", &channelPeaks,
                              "Per channel: a dict of channel (from 1), label, sample_peak_dbfs and true_peak_dbtp.");
    cls.def_property_readonly("curves", &curves,
                              "The momentary and short-term curves (phonalis.Curves), when asked for; else None.");
    cls.def_property_readonly(
        "file", [](const Measurement& self) { return pathOrNone(self.file); }, "The path of a file, else None.");
    cls.def_property_readonly(
        "container", [](const Measurement& self) { return textOrNone(self.container); },
        "A file's container format (\"WAV\", \"FLAC\", ...), else None.");
    cls.def_property_readonly(
        "encoding", [](const Measurement& self) { return textOrNone(self.encoding); },
        "A file's sample encoding, else None.");
    cls.def_property_readonly(
        "files",
        [](const Measurement& self) { return self.files > 0 ? py::object(py::int_(self.files)) : py::none(); },
        "For an album: how many files it pools; else None.");
    cls.def_property_readonly(
        "error", [](const Measurement& self) { return textOrNone(self.error); },
        "Why a file of a batch could not be measured, else None.");
    cls.def_property_readonly(
        "state", [](const Measurement& self) { return self.state ? py::cast(*self.state) : py::object(py::none()); },
        "The measurement state (phonalis.MeterState) of the programme, to store, send or merge with others; None "
        "for a file of a batch that could not be measured.");
    cls.def("as_dict", &asDict,
            "The keys and values of phonalis-scan --json for one file (minus infinity as float('-inf') where the "
            "JSON has null), with too_short; a failed file gives only file and error.");
    cls.def(py::pickle(&state, &fromState));
    cls.def("__repr__", [](const Measurement& self) {
        if (!self.error.empty()) {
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
