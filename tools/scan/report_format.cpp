/*
 * Works out what the report writers print, so that table, CSV and JSON agree. The figure list
 * joins the library's programme fields with the table titles by key, and the writers loop over it
 * instead of naming each figure. Gain advice and verdicts are computed from the stored results on
 * each call; only the figure list is kept between calls.
 */
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "report.hpp"

namespace phonalis::scan {

namespace {

struct Title {
    const char* key;
    const char* title;
    const char* unit;
};

// The table's columns; the relative gate is in JSON and CSV only.
constexpr Title titles[] = {
    {"integrated_lufs", "Integrated", "LUFS"}, {"loudness_range_lu", "LRA", "LU"},
    {"range_low_lufs", "LRA low", "LUFS"},     {"range_high_lufs", "LRA high", "LUFS"},
    {"max_momentary_lufs", "Max M", "LUFS"},   {"max_shortterm_lufs", "Max S", "LUFS"},
    {"sample_peak_dbfs", "Peak", "dBFS"},      {"true_peak_dbtp", "True peak", "dBTP"},
    {"duration_s", "Duration", ""},
};

}  // namespace

const std::vector<Field>& loudnessFields() {
    static const std::vector<Field> fields = [] {
        std::vector<Field> list;
        for (const ProgrammeField& f : programmeFields()) {
            Field field{f.key, nullptr, f.unit, f.value};
            for (const Title& t : titles) {
                // Compares the text of the keys, not the addresses of two char pointers. A figure
                // that matches no title keeps its null title and the library's unit.
                if (std::string_view(t.key) == f.key) {
                    field.title = t.title;
                    field.unit = t.unit;
                }
            }
            list.push_back(field);
        }
        return list;
    }();
    return fields;
}

std::optional<GainAdvice> adviseGain(const ProgrammeResult& loudness, double target, double ceiling) {
    // No gain brings a loudness of minus infinity or NaN to a target. Otherwise -20 LUFS with a -3
    // dBTP peak and a target of -14 gives a gain of 6 and a peak of +3, above a ceiling of -1.
    if (!std::isfinite(loudness.integratedLufs)) {
        return std::nullopt;
    }
    GainAdvice advice;
    advice.gain = target - loudness.integratedLufs;
    advice.truePeakAfter = loudness.truePeakDbtp + advice.gain;
    advice.exceedsCeiling = advice.truePeakAfter > ceiling;
    return advice;
}

std::optional<Verdict> fileVerdict(const Report& report, const FileResult& file) {
    if (report.preset == nullptr || !file.ok()) {
        return std::nullopt;
    }
    return report.album != nullptr ? checkTrack(file.loudness, *report.preset) : check(file.loudness, *report.preset);
}

std::optional<Verdict> copyVerdict(const Report& report, const NormalizedCopy& copy) {
    if (report.preset == nullptr || !copy.error.empty()) {
        return std::nullopt;
    }
    return report.album != nullptr ? checkTrack(copy.loudness, *report.preset) : check(copy.loudness, *report.preset);
}

std::optional<Verdict> albumVerdict(const Report& report, const AlbumResult& album) {
    if (report.preset == nullptr) {
        return std::nullopt;
    }
    // Borrowed pointers into report.files, used only during the check below.
    std::vector<const ProgrammeResult*> tracks;
    for (const FileResult& file : report.files) {
        if (file.ok()) {
            tracks.push_back(&file.loudness);
        }
    }
    return checkAlbum(album.loudness, tracks, *report.preset);
}

std::string oneDecimal(double value, bool sign) {
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "+inf";
    }
    if (std::isnan(value)) {
        return "-";
    }
    // std::to_chars: a decimal point in every locale.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 1).ptr;
    std::string out;
    // Tests the sign bit, not value >= 0: -0.0 prints as "-0.0" and must not become "+-0.0".
    if (sign && !std::signbit(value)) {
        out += '+';
    }
    return out.append(text, end);
}

}  // namespace phonalis::scan
