/*
 * Draws one file's loudness as inline SVG, together with the legend that explains it.
 * loudnessGraph settles the target and the scales, then appends elements in painting order,
 * because later SVG elements cover earlier ones: grid, tolerance, curves, target and integrated
 * lines, frame. Axes converts seconds and LUFS to positions in points, and `at` doubles and rounds
 * them on output. All geometry is therefore calculated in points and must pass through `at`
 * exactly once.
 */
#include "report_graph.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "phonalis/loudness_graph.hpp"
#include "phonalis/qc_report.hpp"

namespace phonalis::report {

namespace {

constexpr double width = 720.0;
constexpr double height = 220.0;
// The margins hold the tick labels and axis titles. They leave a plot area 664 points wide (720 -
// 46 - 10), from 10 down to 190.
constexpr double left = 46.0;
constexpr double right = 10.0;
constexpr double top = 10.0;
constexpr double bottom = 30.0;
constexpr double frameWidth = width - left - right;
constexpr double frameBottom = height - bottom;

// One decimal, a decimal point in every locale; whole numbers without it.
std::string num(double v) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 1).ptr;
    std::string s(text, end);
    // Drops ".0", so -18.0 becomes "-18". A value such as -0.04 is first written "-0.0" and then
    // shortened to "-0", which the return turns into "0".
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) {
        s.resize(s.size() - 2);
    }
    return s == "-0" ? "0" : s;
}

// A coordinate in the SVG's units, half a point each: whole numbers keep the
// graph small and are finer than any screen or printer shows.
std::string at(double v) { return std::to_string(std::lround(2.0 * v)); }

// Maps onto the plot area. The duration must be above zero and the scale's ceiling above its
// floor, as both are used in divisors.
class Axes {
public:
    Axes(double seconds, const LoudnessScale& scale) : seconds_(seconds), scale_(scale) {}
    double x(double t) const { return left + frameWidth * t / seconds_; }
    // Half is added to place the point in the middle of its column rather than on the left edge.
    double column(std::size_t index) const {
        return left + frameWidth * (static_cast<double>(index) + 0.5) / static_cast<double>(reportGraphColumns);
    }
    double y(double lufs) const {
        // NaN is tested first because clamp would pass it through into the coordinate; minus
        // infinity is clamped to the floor. With a scale from -60 to 0, a value of -30 lands at 10
        // + 180 * 30 / 60 = 100.
        const double v = std::isnan(lufs) ? scale_.floor : std::clamp(lufs, scale_.floor, scale_.ceiling);
        return top + (frameBottom - top) * (scale_.ceiling - v) / (scale_.ceiling - scale_.floor);
    }

private:
    double seconds_;
    LoudnessScale scale_;
};

// Columns of a thinned curve are placed evenly by index; a curve that was not thinned keeps the
// real time of each point.
double columnX(const Axes& axes, const ThinnedCurve& curve, const CurveColumn& c) {
    return curve.decimated ? axes.column(c.index) : axes.x(c.time);
}

// A line through every column's values in the order they came.
std::string line(const Axes& axes, const ThinnedCurve& curve) {
    std::string points;
    points.reserve(curve.columns.size() * 20);
    for (const CurveColumn& c : curve.columns) {
        const std::string x = at(columnX(axes, curve, c));
        points += x + "," + at(axes.y(c.first)) + " ";
        // Equal values would repeat the same point, so one is enough.
        if (c.second != c.first) {
            points += x + "," + at(axes.y(c.second)) + " ";
        }
    }
    if (!points.empty()) {
        points.pop_back();
    }
    return points;
}

// The area between each column's lowest and highest value.
std::string band(const Axes& axes, const ThinnedCurve& curve) {
    // The outline runs left to right along the highest values and back along the lowest, which
    // gives the polygon a closed shape without crossing itself.
    std::string points;
    points.reserve(curve.columns.size() * 20);
    for (const CurveColumn& c : curve.columns) {
        // Each edge is moved out by half a point, upwards here and downwards on the way back. A
        // column whose extremes are equal thus stays one point high instead of vanishing.
        points += at(columnX(axes, curve, c)) + "," + at(axes.y(c.high()) - 0.5) + " ";
    }
    for (auto c = curve.columns.rbegin(); c != curve.columns.rend(); ++c) {
        points += at(columnX(axes, curve, *c)) + "," + at(axes.y(c->low()) + 0.5) + " ";
    }
    if (!points.empty()) {
        points.pop_back();
    }
    return points;
}

std::string horizontal(const char* cls, double y) {
    return "<line class=\"" + std::string(cls) + "\" x1=\"" + at(left) + "\" y1=\"" + at(y) + "\" x2=\"" +
           at(width - right) + "\" y2=\"" + at(y) + "\"/>";
}

}  // namespace

// The key colours come from the page's stylesheet and have to match those of the SVG classes
// there. The caller decides which optional entries apply.
std::string graphLegend(bool band, bool target) {
    std::string legend = "<ul class=\"legend\">"
                         "<li><i class=\"k-st\"></i>Short-term (3 s)</li>"
                         "<li><i class=\"k-m\"></i>Momentary (400 ms)</li>"
                         "<li><i class=\"k-i\"></i>Integrated</li>";
    if (target) {
        legend += "<li><i class=\"k-t\"></i>Target</li>";
    }
    if (band) {
        legend += "<li><i class=\"k-b\"></i>Tolerance</li>";
    }
    return legend + "</ul>";
}

std::string loudnessGraph(const ProgrammeResult& r, const Preset* preset, std::optional<double> target,
                          const std::string& label) {
    // A target in the preset replaces the one passed in, for the scale as well as for the line.
    if (preset != nullptr && preset->target) {
        target = preset->target;
    }
    const LoudnessScale scale = loudnessScale(r, target);
    // Keeps the division in Axes::x away from zero for an empty programme.
    const double seconds = std::max(r.durationS, 0.1);
    const Axes axes(seconds, scale);
    std::string svg = "<svg class=\"graph\" viewBox=\"0 0 " + at(width) + " " + at(height) +
                      "\" role=\"img\" aria-label=\"Loudness of " + label + "\">";
    // Grid and labels.
    std::string grid = "<g class=\"grid\">";
    std::string labels = "<g class=\"ticks\">";
    // Starts at the first multiple of the step at or above the floor: a floor of -41 with a step
    // of 6 starts at -36. The small allowance keeps the line at the ceiling when repeated addition
    // ends slightly above it.
    for (double v = std::ceil(scale.floor / scale.step) * scale.step; v <= scale.ceiling + 1e-9; v += scale.step) {
        grid += horizontal("g", axes.y(v));
        labels += "<text x=\"" + at(left - 5) + "\" y=\"" + at(axes.y(v) + 3.5) + "\" text-anchor=\"end\">" +
                  num(v) + "</text>";
    }
    const TimeScale times = timeScale(seconds, 10);
    for (const TimeTick& tick : times.ticks) {
        const std::string x = at(axes.x(tick.seconds));
        grid += "<line class=\"g\" x1=\"" + x + "\" y1=\"" + at(top) + "\" x2=\"" + x + "\" y2=\"" +
                at(frameBottom) + "\"/>";
        labels += "<text x=\"" + x + "\" y=\"" + at(frameBottom + 13) + "\" text-anchor=\"middle\">" + tick.label +
                  "</text>";
    }
    labels += "<text x=\"" + at(width - right) + "\" y=\"" + at(height - 3) + "\" text-anchor=\"end\">time (" +
              times.unit + ")</text><text x=\"" + at(4) + "\" y=\"" + at(top + 2) +
              "\" transform=\"rotate(-90 " + at(4) + " " + at(top + 2) + ")\" text-anchor=\"end\" dy=\"0.7em\">LUFS</text>";
    svg += grid + "</g>" + labels + "</g>";

    // The tolerance band and the target under the curves.
    std::optional<std::pair<double, double>> window;
    if (preset != nullptr && preset->target) {
        window = {*preset->target - preset->tolerance, *preset->target + preset->tolerance};
    } else if (preset != nullptr && preset->minIntegrated && preset->maxIntegrated) {
        window = {*preset->minIntegrated, *preset->maxIntegrated};
    }
    // A tolerance of zero has no area and draws no band.
    if (window && window->second > window->first) {
        const double high = axes.y(window->second);
        // SVG's y axis points down, so the upper limit gives the top edge. The height is at least
        // one point, which keeps a narrow band visible on a tall scale.
        svg += "<rect class=\"tolerance\" x=\"" + at(left) + "\" y=\"" + at(high) + "\" width=\"" +
               at(frameWidth) + "\" height=\"" + at(std::max(axes.y(window->first) - high, 1.0)) + "\"/>";
    }
    if (r.curves && !r.curves->times.empty()) {
        const LoudnessCurves& c = *r.curves;
        const ThinnedCurve momentary = thinCurve(c.times, c.momentary, seconds, reportGraphColumns);
        const ThinnedCurve shortterm = thinCurve(c.times, c.shortterm, seconds, reportGraphColumns);
        // The two forms need different classes: the polygon is filled, while the polyline has a
        // stroke only.
        svg += momentary.decimated ? "<polygon class=\"momentary\" points=\"" + band(axes, momentary) + "\"/>"
                                   : "<polyline class=\"momentary-line\" points=\"" + line(axes, momentary) + "\"/>";
        svg += "<polyline class=\"shortterm\" points=\"" + line(axes, shortterm) + "\"/>";
    } else {
        svg += "<text class=\"nocurve\" x=\"" + at(left + frameWidth / 2) + "\" y=\"" +
               at((top + frameBottom) / 2) + "\" text-anchor=\"middle\">no loudness curve kept for this file</text>";
    }
    if (target) {
        svg += horizontal("target", axes.y(*target));
    }
    // Silence at minus infinity, or an unknown value, gets no line; axes.y would otherwise place
    // it on the floor as if it had been measured there.
    if (std::isfinite(r.integratedLufs)) {
        svg += horizontal("integrated", axes.y(r.integratedLufs));
    }
    svg += "<rect class=\"frame\" x=\"" + at(left) + "\" y=\"" + at(top) + "\" width=\"" + at(frameWidth) +
           "\" height=\"" + at(frameBottom - top) + "\"/></svg>";
    return svg;
}

}  // namespace phonalis::report
