#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "report.hpp"

namespace phonalis::scan {

const std::vector<Field>& loudnessFields() {
    static const std::vector<Field> fields = {
        {"integrated_lufs", "Integrated", "LUFS", &Loudness::integrated},
        {"loudness_range_lu", "LRA", "LU", &Loudness::range},
        {"range_low_lufs", "LRA low", "LUFS", &Loudness::rangeLow},
        {"range_high_lufs", "LRA high", "LUFS", &Loudness::rangeHigh},
        {"max_momentary_lufs", "Max M", "LUFS", &Loudness::maxMomentary},
        {"max_shortterm_lufs", "Max S", "LUFS", &Loudness::maxShortterm},
        {"sample_peak_dbfs", "Peak", "dBFS", &Loudness::samplePeak},
        {"true_peak_dbtp", "True peak", "dBTP", &Loudness::truePeak},
        {"duration_s", "Duration", "", &Loudness::seconds},
    };
    return fields;
}

std::optional<GainAdvice> adviseGain(const Loudness& loudness, double target, double ceiling) {
    if (!std::isfinite(loudness.integrated)) {
        return std::nullopt;
    }
    GainAdvice advice;
    advice.gain = target - loudness.integrated;
    advice.truePeakAfter = loudness.truePeak + advice.gain;
    advice.exceedsCeiling = advice.truePeakAfter > ceiling;
    return advice;
}

double decibels(double amplitude) {
    if (std::isnan(amplitude)) {
        return amplitude;
    }
    return amplitude > 0.0 ? 20.0 * std::log10(amplitude) : -std::numeric_limits<double>::infinity();
}

std::string oneDecimal(double value, bool sign) {
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "+inf";
    }
    if (std::isnan(value)) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof(text), sign ? "%+.1f" : "%.1f", value);
    return text;
}

std::string fullPrecision(double value) {
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (std::isnan(value)) {
        return "";
    }
    char text[64];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    return std::string(text, end);
}

std::string clockTime(double seconds) {
    const auto tenths = static_cast<long long>(std::llround(seconds * 10.0));
    const long long s = tenths / 10;
    char text[48];
    if (s >= 3600) {
        std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld.%lld", s / 3600, s / 60 % 60, s % 60, tenths % 10);
    } else {
        std::snprintf(text, sizeof(text), "%lld:%02lld.%lld", s / 60, s % 60, tenths % 10);
    }
    return text;
}

}  // namespace phonalis::scan
