/*
 * Formats a double as the shortest text that reads back to the same value, and a duration as a
 * clock reading in tenths of a second.
 */
#include "phonalis/figure_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace phonalis {

std::string exactNumber(double value) {
    if (std::isnan(value)) {
        return "";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    char text[64];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    return std::string(text, end);
}

std::string clockTime(double seconds, std::string_view unknown) {
    // Written as a negation so that NaN fails it too. The upper bound keeps ten times the seconds
    // within long long.
    if (!(seconds >= 0.0 && seconds < 1e15)) {
        return std::string(unknown);
    }
    // Rounding once, before splitting, lets the carry through: 59.96 becomes 600 tenths and prints
    // 1:00.0, not 0:60.0.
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

}  // namespace phonalis
