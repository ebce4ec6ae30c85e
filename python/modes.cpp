/*
 * Settles which measurements a meter makes and publishes the mode flags to Python. One table ties
 * each keyword flag to its mode, names and default, and the lookups, the choice of mode and the
 * error messages all read it. A mode given outright is only checked for type and range. Otherwise
 * the flags are combined, and the result is then searched for a feature that was switched off but
 * came back through another that depends on it.
 */
#include "modes.hpp"

#include <pybind11/native_enum.h>

#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "arguments.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

struct Feature {
    // A pointer to the member of MeasurementFlags, which lets the loops below read the flag as
    // flags.*f.flag without a branch for each keyword.
    std::optional<bool> MeasurementFlags::*flag;
    Mode mode;
    const char* keyword;
    const char* name;
    // What an unset flag counts as. A flag set to False is a different case: only that can
    // conflict with another feature.
    bool byDefault;
};

// In the order of the keyword arguments.
constexpr std::array<Feature, 7> features{{
    {&MeasurementFlags::momentary, Mode::Momentary, "momentary", "MOMENTARY", true},
    {&MeasurementFlags::shortTerm, Mode::Shortterm, "short_term", "SHORT_TERM", true},
    {&MeasurementFlags::integrated, Mode::Global, "integrated", "GLOBAL", true},
    {&MeasurementFlags::loudnessRange, Mode::Range, "loudness_range", "RANGE", true},
    {&MeasurementFlags::samplePeak, Mode::SamplePeak, "sample_peak", "SAMPLE_PEAK", true},
    {&MeasurementFlags::truePeak, Mode::TruePeak, "true_peak", "TRUE_PEAK", true},
    {&MeasurementFlags::histogram, Mode::Histogram, "histogram", "HISTOGRAM", false},
}};

std::uint8_t bits(Mode mode) { return static_cast<std::uint8_t>(mode); }

// The bit an enumerator adds to those it depends on: its highest.
std::uint8_t ownBit(Mode feature) { return std::bit_floor(bits(feature)); }

// Members of phonalis.Mode pass the int test because IntFlag derives from int. bool does too, so
// it is refused by name; otherwise mode=True would be taken as the number 1.
Mode modeFromInteger(const py::object& mode) {
    if (!py::isinstance<py::int_>(mode) || py::isinstance<py::bool_>(mode)) {
        throw py::type_error("mode must be a phonalis.Mode (flags combined with |) or an int, got " +
                             py::str(py::type::of(mode).attr("__name__")).cast<std::string>());
    }
    const long long value = mode.cast<long long>();
    // The limits are those of one byte, so -1 and 256 are refused before the cast could alter
    // them. Which flags are combined within that range is not checked here.
    if (value < 0 || value > 255) {
        throwOutOfRange("mode", "a combination of phonalis.Mode flags, 0 to 255", std::to_string(value));
    }
    return static_cast<Mode>(value);
}

}  // namespace

// Compares the whole value, not single bits, so a combination of independent features matches no
// entry and gets the fallback.
const char* flagName(Mode feature) {
    for (const Feature& f : features) {
        if (f.mode == feature) {
            return f.keyword;
        }
    }
    return "mode";
}

const char* modeName(Mode feature) {
    for (const Feature& f : features) {
        if (f.mode == feature) {
            return f.name;
        }
    }
    return "?";
}

Mode chosenMode(const py::object& mode, const MeasurementFlags& flags) {
    if (!mode.is_none()) {
        for (const Feature& f : features) {
            // Presence is what counts, not the value: even histogram=False, which is the default
            // anyway, is refused beside a mode.
            if ((flags.*f.flag).has_value()) {
                throw py::type_error(std::string("pass either mode or the measurement flags, not both (got mode and ") +
                                     f.keyword + ")");
            }
        }
        return modeFromInteger(mode);
    }
    std::uint8_t chosen = 0;
    for (const Feature& f : features) {
        if ((flags.*f.flag).value_or(f.byDefault)) {
            // A mode brings the bits of what it depends on, so the result can hold a feature whose
            // own flag is False. The next loop looks for that.
            chosen |= bits(f.mode);
        }
    }
    // A feature switched off while another one that is on needs it.
    for (const Feature& off : features) {
        // Unset flags count as on here, so only an explicit False is examined. true_peak=False
        // alone passes, since no other feature brings its own bit. sample_peak=False alone does
        // not, because true_peak is on by default and includes it.
        if ((flags.*off.flag).value_or(true) || !(chosen & ownBit(off.mode))) {
            continue;
        }
        std::string needing;
        for (const Feature& on : features) {
            // Collects every enabled feature that carries the missing bit, in table order:
            // momentary=False alone names short_term, integrated and loudness_range. The error
            // covers the first conflict found, so a second one shows only after that is mended.
            if (&on != &off && (flags.*on.flag).value_or(on.byDefault) && (bits(on.mode) & ownBit(off.mode))) {
                needing += std::string(needing.empty() ? "" : ", ") + on.keyword;
            }
        }
        throw py::value_error(std::string(off.keyword) + "=False, but " + needing + " need it: pass " + needing +
                              " as False too, or leave " + off.keyword + " on");
    }
    return static_cast<Mode>(chosen);
}

void bindMode(py::module_& m) {
    // The base class matters to modeFromInteger, which accepts these members as integers, and to
    // combining them with |.
    py::native_enum<Mode>(m, "Mode", "enum.IntFlag",
                          "What a Meter measures, as flags combined with |.\n"
                          "\n"
                          "Each flag carries the flags it depends on: SHORT_TERM, GLOBAL and RANGE\n"
                          "include MOMENTARY (the K-weighted loudness path), TRUE_PEAK includes\n"
                          "SAMPLE_PEAK. A Meter built without a flag refuses the queries that need it.\n"
                          "The values are those of the C++ enumeration phonalis::Mode.")
        .value("MOMENTARY", Mode::Momentary, "Momentary loudness (400 ms) and windowed loudness.")
        .value("SHORT_TERM", Mode::Shortterm, "Short-term loudness (3 s); includes MOMENTARY.")
        .value("GLOBAL", Mode::Global, "Integrated (gated) loudness, its threshold and medians; includes MOMENTARY.")
        .value("RANGE", Mode::Range, "Loudness range (EBU Tech 3342); includes MOMENTARY.")
        .value("SAMPLE_PEAK", Mode::SamplePeak, "Per-channel sample peaks.")
        .value("TRUE_PEAK", Mode::TruePeak, "Per-channel true peaks (oversampled); includes SAMPLE_PEAK.")
        .value("HISTOGRAM", Mode::Histogram,
               "Keep gating blocks in 0.1 LU histogram bins instead of exact lists (constant memory).")
        .finalize();
}

}  // namespace phonalis::python
