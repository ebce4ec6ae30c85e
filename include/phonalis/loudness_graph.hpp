#pragma once

// What a loudness graph needs, for any drawing of one: a curve thinned to the
// columns of a chart, so that a graph's size does not grow with the
// programme's length, and the scales of its axes (loudness and time ticks).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "phonalis/export.hpp"
#include "phonalis/programme.hpp"

namespace phonalis {

// One column of a thinned curve: where it stands and the values it shows.
// While the chart has a column for every point, a column is one point
// (`first` == `second`, `time` its time); else it holds the lowest and the
// highest value of the points that fall into it, in the order they came, so
// that a line through them keeps the curve's shape.
struct CurveColumn {
    std::size_t index = 0;  // the chart column, 0 to columns - 1
    double time = 0.0;      // the point's time, for a column of one point
    double first = 0.0;
    double second = 0.0;  // the other extreme, or `first` again
    double low() const noexcept { return first < second ? first : second; }
    double high() const noexcept { return first < second ? second : first; }
};

struct ThinnedCurve {
    std::vector<CurveColumn> columns;
    bool decimated = false;  // more points than columns: the columns hold extremes
};

// `values` at `times` (seconds, rising) on a chart of `columns` columns
// spanning 0 to `seconds`: every point when there are at most `columns`,
// else one entry per column that any point falls into.
PHONALIS_API ThinnedCurve thinCurve(const std::vector<double>& times, const std::vector<double>& values,
                                    double seconds, std::size_t columns);

// The loudness axis of a programme's graph, in LUFS: from `floor` to
// `ceiling` (multiples of 5, at least 30 LU apart, the ceiling above the
// loudest maximum and the target, the floor below the range and 25 LU below
// the integrated loudness, not under -80), ticks every `step`.
struct LoudnessScale {
    double floor = -60.0;
    double ceiling = -10.0;
    double step = 5.0;
};
PHONALIS_API LoudnessScale loudnessScale(const ProgrammeResult& programme, std::optional<double> target);

// The time axis of a graph of `seconds`: ticks at 1, 2 or 5 times a power of
// ten below a minute's steps, else at whole minutes or hours that divide the
// clock (5, 10, 15, 30 minutes, 1, 2, 3, 6 hours, ...), about `ticks` of
// them, labelled in seconds ("2.5"), minutes ("12:30") or hours ("1:45").
struct TimeTick {
    double seconds = 0.0;
    std::string label;
};
struct TimeScale {
    std::vector<TimeTick> ticks;
    std::string unit;  // "s", "min:s" or "h:min"
};
PHONALIS_API TimeScale timeScale(double seconds, int ticks);

// A tick step of 1, 2 or 5 times a power of ten giving at most about `ticks`
// ticks over `span`.
PHONALIS_API double tickStep(double span, int ticks);

}  // namespace phonalis
