/*
 * Draws the loudness of one measured file as a complete SVG document, returned as a string, and
 * names the file each plot goes to. The curves are first thinned to at most what the frame's
 * pixels can show; Axes turns seconds and LUFS into coordinates, and small helpers turn the
 * thinned curves into lines, bands and strips. Drawing order is stacking order in SVG: grid,
 * curves, range, single values, strips, frame, then legend. The legend repeats the conditions used
 * for drawing, so it lists just what is there.
 */
#include "svg_plot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <locale>
#include <sstream>

#include <phonalis/loudness_graph.hpp>

#include "names.hpp"
#include "report.hpp"

namespace phonalis::scan {

namespace {

// Sizes are in SVG user units. The frame that follows from them runs from x 70 to 770 and from y
// 40 to 425, with y growing downwards.
constexpr double width = 1000.0;
constexpr double height = 480.0;
constexpr double left = 70.0;
constexpr double right = 230.0;  // room for the legend
constexpr double top = 40.0;
constexpr double bottom = 55.0;
// 1000 - 70 - 230 = 700. This is also the number of pixel columns the curves are thinned to, so it
// should stay a whole number.
constexpr double frameWidth = width - left - right;
constexpr double frameBottom = height - bottom;
constexpr double markHeight = 4.0;  // the strips that mark values below the floor

// What is drawn, in one place, so that the legend shows each as it is drawn.
constexpr const char* momentaryLine = "#e8a35c";
constexpr const char* momentaryBand = "#f6d3ab";
constexpr const char* shorttermLine = "#1f5fa8";
constexpr const char* rangeColour = "#4a90d9";
constexpr const char* rangeOpacity = "0.2";
constexpr const char* integratedLine = "#c0392b";
constexpr const char* targetLine = "#2e8b57";
constexpr const char* targetDash = "6 4";
constexpr const char* momentaryMark = "#d98b3a";
constexpr const char* shorttermMark = "#1f5fa8";

// Makes text fit for element content and for attributes in double quotes. It works byte by byte,
// which leaves UTF-8 sequences intact because their bytes never equal one of these four
// characters.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// One decimal with a decimal point in every locale.
std::string num(double v) {
    // to_chars ignores the locale and does not end the text with a zero, so the string is built
    // from the start and end pointers. The buffer is ample for coordinates of a few digits.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 1).ptr;
    return std::string(text, end);
}

// Maps seconds and LUFS to SVG coordinates inside the plot frame, clamping
// loudness (minus infinity included) to the visible range.
class Axes {
public:
    // Needs `seconds` above 0 and `floor` below `ceiling`, since both spans are divisors and clamp
    // requires ordered limits.
    Axes(double seconds, double floor, double ceiling) : seconds_(seconds), floor_(floor), ceiling_(ceiling) {}
    // Time is not clamped here; traceOf limits the edges it derives. In a plot of 60 s, 30 s lands
    // at 70 + 700 * 30 / 60 = 420.
    double x(double t) const { return left + frameWidth * t / seconds_; }
    double y(double lufs) const {
        const double v = std::clamp(lufs, floor_, ceiling_);
        // Louder values get a smaller y. With a floor of -60 and a ceiling of 0, -30 gives 40 +
        // 385 * 30 / 60 = 232.5, and minus infinity lands on the bottom edge at 425.
        return top + (frameBottom - top) * (ceiling_ - v) / (ceiling_ - floor_);
    }
    double floor() const { return floor_; }
    double ceiling() const { return ceiling_; }
    double seconds() const { return seconds_; }

private:
    double seconds_;
    double floor_;
    double ceiling_;
};

// A curve as the frame can show it (phonalis::thinCurve, a column per pixel):
// each point while there is a pixel for each, else each pixel's lowest and
// highest value in the order they came. `x0`..`x1` is the stretch of time a
// column stands for, where a mark for a value below the floor goes.
struct Column {
    // `first` and `second` keep their order in time, which polyline needs; low() and high() sort
    // them for the band and the strips.
    double x = 0.0;
    double x0 = 0.0;
    double x1 = 0.0;
    double first = 0.0;
    double second = 0.0;  // the other extreme, or `first` again
    double low() const { return std::min(first, second); }
    double high() const { return std::max(first, second); }
};

// `decimated` tells the drawing code whether a column covers a pixel's range or a single point of
// the curve.
struct Trace {
    std::vector<Column> columns;
    bool decimated = false;
};

// `t` and `v` run in parallel, one time for each value. `hopS` is the spacing of the points in
// seconds and matters only when the curve is not thinned.
Trace traceOf(const Axes& axes, const std::vector<double>& t, const std::vector<double>& v, double hopS) {
    const ThinnedCurve thinned = thinCurve(t, v, axes.seconds(), static_cast<std::size_t>(frameWidth));
    Trace trace;
    trace.decimated = thinned.decimated;
    for (const CurveColumn& c : thinned.columns) {
        if (thinned.decimated) {
            // Thinned columns are one pixel wide and drawn at their centre: index 0 covers 70 to
            // 71 and is drawn at 70.5.
            const double x0 = left + static_cast<double>(c.index);
            trace.columns.push_back({x0 + 0.5, x0, x0 + 1.0, c.first, c.second});
        } else {
            // A single point stands for half a hop on either side, 0.05 s each way at a hop of 100
            // ms, so neighbouring stretches touch. The edges are cut to the frame, so that the
            // first and last marks do not stick out.
            trace.columns.push_back({axes.x(c.time), std::max(left, axes.x(c.time - hopS / 2)),
                                     std::min(width - right, axes.x(c.time + hopS / 2)), c.first, c.second});
        }
    }
    return trace;
}

std::string polyline(const char* id, const char* colour, double strokeWidth, const Axes& axes, const Trace& trace) {
    std::string points;
    // A point such as "420.0,232.5 " takes about 12 characters, and a column gives at most two.
    points.reserve(trace.columns.size() * 24);
    for (const Column& c : trace.columns) {
        const std::string x = num(c.x);
        points += x + "," + num(axes.y(c.first)) + " ";
        // Both extremes at the same x draw a vertical stroke that covers the pixel's range. When
        // they are equal, one point is enough.
        if (trace.decimated && c.second != c.first) {
            points += x + "," + num(axes.y(c.second)) + " ";
        }
    }
    // Drops the trailing space; the test is needed because pop_back on an empty string is
    // undefined.
    if (!points.empty()) {
        points.pop_back();
    }
    return std::string("<polyline id=\"") + id + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" +
           num(strokeWidth) + "\" stroke-linejoin=\"round\" points=\"" + points + "\"/>\n";
}

// The area between each column's lowest and highest value.
std::string band(const char* id, const char* colour, const Axes& axes, const Trace& trace) {
    std::string points;
    points.reserve(trace.columns.size() * 24);
    for (const Column& c : trace.columns) {
        // Half a pixel is added above here and below in the second loop, so a column whose
        // extremes are equal is still 1 high. Without it the band, which has no stroke, would
        // vanish there.
        points += num(c.x) + "," + num(axes.y(c.high()) - 0.5) + " ";
    }
    // The outline goes left to right along the high values and back right to left along the low
    // ones, so that the polygon closes without crossing itself.
    for (auto c = trace.columns.rbegin(); c != trace.columns.rend(); ++c) {
        points += num(c->x) + "," + num(axes.y(c->low()) + 0.5) + " ";
    }
    if (!points.empty()) {
        points.pop_back();
    }
    return std::string("<polygon id=\"") + id + "\" fill=\"" + colour + "\" stroke=\"none\" points=\"" + points +
           "\"/>\n";
}

// Strips along the bottom of the frame where a curve goes below the floor
// (the curve itself is drawn clipped at the floor); empty when it never does.
std::string belowFloor(const char* className, const char* colour, double y, const Axes& axes, const Trace& trace) {
    std::string path;
    double runStart = 0.0;
    // An end before the start marks "no run yet": the first flush then writes nothing, and the
    // first column below the floor opens a run, as its x0 is at least 70.
    double runEnd = -1.0;
    // Writes the current run as a closed rectangle. A run from 70 to 72 at y 417 gives "M70.0
    // 417.0h2.0v4.0h-2.0z"; a narrower one is widened to 1 so that it can be seen.
    auto flush = [&] {
        if (runEnd > runStart) {
            const std::string w = num(std::max(runEnd - runStart, 1.0));
            path.append("M").append(num(runStart)).append(" ").append(num(y));
            path.append("h").append(w).append("v").append(num(markHeight)).append("h-").append(w).append("z");
        }
    };
    for (const Column& c : trace.columns) {
        // A value exactly on the floor gets no mark. Written as a negation, the test also skips a
        // low value that is NaN.
        if (!(c.low() < axes.floor())) {
            continue;
        }
        // Columns that touch are merged into one rectangle; the 0.05 absorbs rounding in their
        // edges. Columns 70 to 71 and 71 to 72 make one run, while one starting at 75 begins
        // another.
        if (c.x0 > runEnd + 0.05) {
            flush();
            runStart = c.x0;
        }
        runEnd = c.x1;
    }
    // The last run is still open when the loop ends.
    flush();
    // plotDocument relies on the empty string to leave out both the strips and their legend
    // entries.
    if (path.empty()) {
        return path;
    }
    return std::string("<path class=\"") + className + "\" fill=\"" + colour + "\" d=\"" + path + "\"/>\n";
}

// The stroke-dasharray attribute for `dash`, none for a solid line.
std::string dashed(const char* dash) {
    return dash[0] != 0 ? std::string(" stroke-dasharray=\"") + dash + "\"" : std::string();
}

std::string horizontal(const char* id, const char* colour, const char* dash, double strokeWidth, double y) {
    return std::string("<line id=\"") + id + "\" x1=\"" + num(left) + "\" y1=\"" + num(y) + "\" x2=\"" +
           num(width - right) + "\" y2=\"" + num(y) + "\" stroke=\"" + colour + "\" stroke-width=\"" +
           num(strokeWidth) + "\"" + dashed(dash) + "/>\n";
}

}  // namespace

// `index` counts from 0 and the names from 1. With several inputs "graph.svg" gives "graph-1.svg"
// for the first; a request without an extension takes `extension`, which must include its dot. A
// single input keeps the requested path untouched.
std::string plotPathFor(const std::string& requested, std::size_t index, std::size_t inputs, const char* extension) {
    if (inputs <= 1) {
        return requested;
    }
    const std::filesystem::path path(requested);
    const std::string suffix = "-" + std::to_string(index + 1) +
                               (path.has_extension() ? path.extension().string() : std::string(extension));
    return (path.parent_path() / fittedName(path.stem().string(), suffix)).string();
}

std::string plotDocument(const FileResult& file, std::optional<double> target) {
    const ProgrammeResult& l = file.loudness;
    // An empty set of curves stands in when the file has none, so the code below needs no special
    // case. It is static because `curve` is a reference.
    static const LoudnessCurves none;
    const LoudnessCurves& curve = l.curves ? *l.curves : none;

    const LoudnessScale scale = loudnessScale(l, target);
    const double ceiling = scale.ceiling;
    const double floor = scale.floor;
    // The minimum of 0.1 s keeps a file of no length from causing a division by zero in Axes.
    const Axes axes(std::max(l.durationS, 0.1), floor, ceiling);
    const double hopS = curve.hopMs / 1000.0;
    const Trace momentary = traceOf(axes, curve.times, curve.momentary, hopS);
    const Trace shortterm = traceOf(axes, curve.times, curve.shortterm, hopS);

    std::ostringstream svg;
    // Some numbers are streamed directly, such as the width; a global locale with digit grouping
    // could otherwise turn 1000 into "1,000" and spoil the attribute.
    svg.imbue(std::locale::classic());
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<title>Loudness of " << escaped(printable(file.path)) << "</title>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << left << "\" y=\"24\" font-size=\"14\" font-weight=\"bold\">"
        << escaped(printable(std::filesystem::path(file.path).filename().string())) << "</text>\n";

    // Grid and axes.
    svg << "<g id=\"axes\" stroke=\"#dddddd\" stroke-width=\"1\">\n";
    const double yStep = scale.step;
    std::string labels;
    // Starts at the first multiple of the step on or above the floor: with a floor of -50 and a
    // step of 20 that is -40. The small margin keeps a line at the ceiling despite rounding in the
    // sum.
    for (double v = std::ceil(floor / yStep) * yStep; v <= ceiling + 1e-9; v += yStep) {
        const std::string y = num(axes.y(v));
        svg << "<line x1=\"" << num(left) << "\" y1=\"" << y << "\" x2=\"" << num(width - right) << "\" y2=\"" << y
            << "\"/>\n";
        // Cuts the ".0" from the number, so "-40.0" reads "-40". The labels are collected for a
        // group of their own, because inside the axes group they would inherit its grey stroke.
        labels += "<text x=\"" + num(left - 6) + "\" y=\"" + num(axes.y(v) + 4) + "\" text-anchor=\"end\">" +
                  num(v).substr(0, num(v).size() - 2) + "</text>\n";
    }
    const TimeScale times = timeScale(axes.seconds(), 10);
    for (const TimeTick& tick : times.ticks) {
        const std::string x = num(axes.x(tick.seconds));
        svg << "<line x1=\"" << x << "\" y1=\"" << num(top) << "\" x2=\"" << x << "\" y2=\"" << num(frameBottom)
            << "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + num(frameBottom + 16) + "\" text-anchor=\"middle\">" + tick.label +
                  "</text>\n";
    }
    const std::string& unit = times.unit;
    svg << "</g>\n<g id=\"labels\">\n"
        << labels << "<text x=\"" << num(left + frameWidth / 2) << "\" y=\"" << num(height - 12)
        << "\" text-anchor=\"middle\">Time (" << unit << ")</text>\n"
        << "<text x=\"16\" y=\"" << num((top + frameBottom) / 2)
        << "\" text-anchor=\"middle\" transform=\"rotate(-90 16 " << num((top + frameBottom) / 2)
        << ")\">Loudness (LUFS)</text>\n</g>\n";

    // The momentary loudness as a light trace (a band of each pixel's range
    // when there are more points than pixels), the short-term loudness over
    // it, the range band (translucent, so that it shows over a dense curve),
    // then the single values.
    svg << (momentary.decimated ? band("momentary", momentaryBand, axes, momentary)
                                : polyline("momentary", momentaryLine, 1.0, axes, momentary));
    // The line is thinner when decimated, because its vertical strokes then stand side by side and
    // would merge into a thick block.
    svg << polyline("shortterm", shorttermLine, shortterm.decimated ? 1.5 : 2.0, axes, shortterm);
    // Both ends must be finite; the legend uses the same flag.
    const bool hasRange = std::isfinite(l.rangeLowLufs) && std::isfinite(l.rangeHighLufs);
    if (hasRange) {
        const double high = axes.y(l.rangeHighLufs);
        const double low = axes.y(l.rangeLowLufs);
        // `high` is the smaller y, so low - high is the height and cannot be negative as long as
        // the range is in order.
        svg << "<g id=\"loudness-range\">\n<rect x=\"" << num(left) << "\" y=\"" << num(high) << "\" width=\""
            << num(frameWidth) << "\" height=\"" << num(low - high) << "\" fill=\"" << rangeColour
            << "\" fill-opacity=\"" << rangeOpacity << "\"/>\n"
            << "<path d=\"M" << num(left) << " " << num(high) << "H" << num(width - right) << "M" << num(left) << " "
            << num(low) << "H" << num(width - right) << "\" stroke=\"" << rangeColour
            << "\" stroke-width=\"1.2\" stroke-dasharray=\"3 3\"/>\n</g>\n";
    }
    // Minus infinity would be clamped and drawn as a line on the floor, as if it were a measured
    // value, so it is left out here and in the legend.
    if (std::isfinite(l.integratedLufs)) {
        svg << horizontal("integrated", integratedLine, "", 1.5, axes.y(l.integratedLufs));
    }
    if (target) {
        svg << horizontal("target", targetLine, targetDash, 1.5, axes.y(*target));
    }
    // The two strips are stacked so that neither hides the other: momentary from y 417 to 421,
    // short-term from 421 to 425, on the bottom edge.
    const std::string momentaryBelow =
        belowFloor("momentary-below", momentaryMark, frameBottom - 2 * markHeight, axes, momentary);
    const std::string shorttermBelow =
        belowFloor("shortterm-below", shorttermMark, frameBottom - markHeight, axes, shortterm);
    if (!momentaryBelow.empty() || !shorttermBelow.empty()) {
        svg << "<g id=\"below-floor\">\n" << momentaryBelow << shorttermBelow << "</g>\n";
    }
    // Drawn without a fill and after the curves, so that its outline stays visible over them.
    svg << "<rect x=\"" << num(left) << "\" y=\"" << num(top) << "\" width=\"" << num(frameWidth) << "\" height=\""
        << num(frameBottom - top) << "\" fill=\"none\" stroke=\"#333333\"/>\n";

    // Legend: each swatch drawn as its series is.
    const double sx = width - right + 14;
    // `y` is the baseline of the entry's text; 4 above it brings the line to about the middle of
    // the letters.
    auto lineSwatch = [&](double y, const char* colour, double strokeWidth, const char* dash) {
        return "<line x1=\"" + num(sx) + "\" y1=\"" + num(y - 4) + "\" x2=\"" + num(sx + 18) + "\" y2=\"" +
               num(y - 4) + "\" stroke=\"" + colour + "\" stroke-width=\"" + num(strokeWidth) + "\"" + dashed(dash) +
               "/>";
    };
    // Centred on the same height as lineSwatch. A box 10 high runs from y - 9 to y + 1; an empty
    // `opacity` leaves the attribute out.
    auto boxSwatch = [&](double y, const char* colour, double boxHeight, const char* opacity) {
        return "<rect x=\"" + num(sx) + "\" y=\"" + num(y - 4 - boxHeight / 2) + "\" width=\"18\" height=\"" +
               num(boxHeight) + "\" fill=\"" + colour + "\"" +
               (opacity[0] != 0 ? std::string(" fill-opacity=\"") + opacity + "\"" : std::string()) + "/>";
    };
    struct Entry {
        std::string swatch;
        std::string text;
    };
    std::vector<Entry> entries;
    double y = top + 10;
    // The swatch in each call is built with the current `y` before this body moves it on by 20 to
    // the next row.
    auto add = [&](std::string swatch, std::string text) {
        entries.push_back({std::move(swatch), std::move(text)});
        y += 20;
    };
    add(momentary.decimated ? boxSwatch(y, momentaryBand, 10, "") : lineSwatch(y, momentaryLine, 1.0, ""),
        "Momentary (400 ms)");
    add(lineSwatch(y, shorttermLine, shortterm.decimated ? 1.5 : 2.0, ""), "Short-term (3 s)");
    if (std::isfinite(l.integratedLufs)) {
        add(lineSwatch(y, integratedLine, 1.5, ""), "Integrated " + oneDecimal(l.integratedLufs) + " LUFS");
    }
    if (hasRange) {
        // The dashes at y - 9 and y + 1 lie on the upper and lower edges of the box, as they do on
        // the range in the plot.
        add(boxSwatch(y, rangeColour, 10, rangeOpacity) + "<path d=\"M" + num(sx) + " " + num(y - 9) + "h18M" +
                num(sx) + " " + num(y + 1) + "h18\" stroke=\"" + rangeColour +
                "\" stroke-width=\"1.2\" stroke-dasharray=\"3 3\"/>",
            "LRA " + oneDecimal(l.loudnessRangeLu) + " LU");
    }
    if (target) {
        add(lineSwatch(y, targetLine, 1.5, targetDash), "Target " + oneDecimal(*target) + " LUFS");
    }
    // The "<" or "&" of a text is not handled here; every entry is escaped once, as it is written
    // below.
    const std::string floorText = " below " + num(floor).substr(0, num(floor).size() - 2) + " LUFS";
    if (!momentaryBelow.empty()) {
        add(boxSwatch(y, momentaryMark, markHeight, ""), "Momentary" + floorText);
    }
    if (!shorttermBelow.empty()) {
        add(boxSwatch(y, shorttermMark, markHeight, ""), "Short-term" + floorText);
    }
    svg << "<g id=\"legend\">\n";
    // Starts again from the first row, because the swatches already carry their positions while
    // the texts get theirs now. The start and the step of 20 must match those used with `add`, or
    // the texts slide away from their swatches.
    y = top + 10;
    for (const Entry& e : entries) {
        svg << e.swatch << "\n<text x=\"" << num(sx + 24) << "\" y=\"" << num(y) << "\">" << escaped(e.text)
            << "</text>\n";
        y += 20;
    }
    svg << "</g>\n</svg>\n";
    return svg.str();
}

}  // namespace phonalis::scan
