// Curves thinned to a chart's columns and the scales of a loudness graph.

#include "phonalis/loudness_graph.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>

namespace phonalis {

// Turns measured loudness into what a chart draws: a curve reduced to the chart's columns, a
// vertical scale in LUFS and a time axis with labels. thinCurve walks the points once and closes a
// column as soon as a point falls in another, so the times have to ascend for a column to come out
// once. Both scales take their steps from tickStep, the time axis only while its steps are short.
ThinnedCurve thinCurve(const std::vector<double>& times, const std::vector<double>& values, double seconds,
                       std::size_t columns) {
    ThinnedCurve curve;
    const std::size_t n = std::min(times.size(), values.size());
    if (columns == 0 || !(seconds > 0.0)) {
        return curve;
    }
    const auto columnOf = [&](double t) {
        // A point at t == seconds would land one past the end; the clamp puts it in the last
        // column, and a negative time in the first.
        const double c = std::floor(static_cast<double>(columns) * t / seconds);
        return static_cast<std::size_t>(std::clamp(c, 0.0, static_cast<double>(columns - 1)));
    };
    // Few enough points are kept one by one with their own times, the low and high value being the
    // same; two of them may share a column.
    if (n <= columns) {
        for (std::size_t i = 0; i < n; ++i) {
            curve.columns.push_back({columnOf(times[i]), times[i], values[i], values[i]});
        }
        return curve;
    }
    curve.decimated = true;
    std::size_t current = columns;  // no column yet
    std::size_t lowAt = 0;
    std::size_t highAt = 0;
    auto close = [&] {
        // The extremes go out in order of time, not size: 3, 9, 1 in one column give 9, then 1.
        // The time stays 0.0, since the column gives the position.
        curve.columns.push_back({current, 0.0, values[std::min(lowAt, highAt)], values[std::max(lowAt, highAt)]});
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t column = columnOf(times[i]);
        if (column != current) {
            if (current != columns) {
                close();
            }
            current = column;
            lowAt = highAt = i;
        } else if (values[i] < values[lowAt]) {
            lowAt = i;
        } else if (values[i] > values[highAt]) {
            highAt = i;
        }
    }
    if (current != columns) {
        close();
    }
    return curve;
}

// The smallest of 1, 2, 5 or 10 times a power of ten that is at least span / ticks: a span of 30
// with 8 ticks gives 3.75, so 5. Both arguments must be above zero for the logarithm.
double tickStep(double span, int ticks) {
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= raw) {
            return m * power;
        }
    }
    return 10.0 * power;
}

// Example: momentary -8, short-term -10, target -14, integrated -16 and range low -24 give a
// ceiling of -5, a floor of -45 and a step of 5.
LoudnessScale loudnessScale(const ProgrammeResult& l, std::optional<double> target) {
    // Values that are not finite are skipped and a missing target counts as -100, which cannot
    // win, so the ceiling is at least -15.
    double loudest = -20.0;
    for (const double v : {l.maxMomentaryLufs, l.maxShorttermLufs, target.value_or(-100.0)}) {
        if (std::isfinite(v)) {
            loudest = std::max(loudest, v);
        }
    }
    double quietest = std::isfinite(l.integratedLufs) ? l.integratedLufs - 25.0 : -60.0;
    if (std::isfinite(l.rangeLowLufs)) {
        quietest = std::min(quietest, l.rangeLowLufs - 10.0);
    }
    LoudnessScale scale;
    scale.ceiling = std::ceil((loudest + 1.0) / 5.0) * 5.0;
    // Keeps at least 30 dB between floor and ceiling, however narrow the programme's range.
    scale.floor = std::max(-80.0, std::min(scale.ceiling - 30.0, std::floor(quietest / 5.0) * 5.0));
    scale.step = tickStep(scale.ceiling - scale.floor, 8);
    return scale;
}

namespace {

// Below a minute as tickStep; above, whole minutes or hours that divide the clock.
double timeStep(double seconds, int ticks) {
    const double raw = seconds / ticks;
    if (raw <= 30.0) {
        return tickStep(seconds, ticks);
    }
    for (const double step : {60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0, 10800.0, 21600.0, 43200.0}) {
        if (step >= raw) {
            return step;
        }
    }
    return 86400.0 * std::ceil(raw / 86400.0);
}

enum class Clock { seconds, minutes, hours };

std::string timeLabel(double seconds, Clock clock) {
    const auto s = static_cast<long>(std::lround(seconds));
    char text[32];
    switch (clock) {
        // The hours form drops the seconds, 5400 giving "1:30"; the minutes form does not wrap at
        // an hour, 7200 giving "120:00".
        case Clock::hours: std::snprintf(text, sizeof(text), "%ld:%02ld", s / 3600, s / 60 % 60); return text;
        case Clock::minutes: std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60); return text;
        case Clock::seconds: break;
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << seconds;
    return out.str();
}

}  // namespace

TimeScale timeScale(double seconds, int ticks) {
    const double step = timeStep(seconds, ticks);
    const Clock clock = seconds >= 3 * 3600.0 - 1e-9 || step >= 3600.0 ? Clock::hours
                        : step >= 60.0 || seconds >= 600.0            ? Clock::minutes
                                                                      : Clock::seconds;
    TimeScale scale;
    scale.unit = clock == Clock::hours ? "h:min" : clock == Clock::minutes ? "min:s" : "s";
    // The small allowance keeps the last tick when repeated addition overshoots: three steps of
    // 0.1 sum to slightly more than 0.3.
    for (double t = 0.0; t <= seconds + 1e-9; t += step) {
        scale.ticks.push_back({t, timeLabel(t, clock)});
    }
    return scale;
}

}  // namespace phonalis
