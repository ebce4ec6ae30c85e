#include "svg_plot.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <sstream>

#include "names.hpp"
#include "report.hpp"

namespace phonalis::scan {

namespace {

constexpr double width = 1000.0;
constexpr double height = 480.0;
constexpr double left = 70.0;
constexpr double right = 230.0;  // room for the legend
constexpr double top = 40.0;
constexpr double bottom = 55.0;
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
    char text[32];
    const auto end = std::to_chars(text, text + sizeof(text), v, std::chars_format::fixed, 1).ptr;
    return std::string(text, end);
}

// A tick step of 1, 2 or 5 times a power of ten giving at most about `ticks` ticks.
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

// Below a minute as tickStep; above, whole minutes or hours that divide the
// clock (5, 10, 15, 30 minutes, 1, 2, 3, 6 hours ...).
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

Clock clockFor(double seconds, double step) {
    if (seconds >= 3 * 3600.0 - 1e-9 || step >= 3600.0) {
        return Clock::hours;
    }
    return step >= 60.0 || seconds >= 600.0 ? Clock::minutes : Clock::seconds;
}

std::string timeLabel(double seconds, Clock clock) {
    const auto s = static_cast<long>(std::lround(seconds));
    char text[32];
    switch (clock) {
        case Clock::hours: std::snprintf(text, sizeof(text), "%ld:%02ld", s / 3600, s / 60 % 60); return text;
        case Clock::minutes: std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60); return text;
        case Clock::seconds: break;
    }
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << seconds;
    return out.str();
}

// Maps seconds and LUFS to SVG coordinates inside the plot frame, clamping
// loudness (minus infinity included) to the visible range.
class Axes {
public:
    Axes(double seconds, double floor, double ceiling) : seconds_(seconds), floor_(floor), ceiling_(ceiling) {}
    double x(double t) const { return left + frameWidth * t / seconds_; }
    double y(double lufs) const {
        const double v = std::clamp(lufs, floor_, ceiling_);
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

// A curve as the frame can show it: one column per point while there is a
// pixel for each, else one column per pixel holding the lowest and highest
// value of the points that fall into it (in the order they came, so a line
// through them keeps the curve's shape). `x0`..`x1` is the stretch of time a
// column stands for, where a mark for a value below the floor goes.
struct Column {
    double x = 0.0;
    double x0 = 0.0;
    double x1 = 0.0;
    double first = 0.0;
    double second = 0.0;  // the other extreme, or `first` again
    double low() const { return std::min(first, second); }
    double high() const { return std::max(first, second); }
};

struct Trace {
    std::vector<Column> columns;
    bool decimated = false;
};

Trace traceOf(const Axes& axes, const std::vector<double>& t, const std::vector<double>& v, double hopS) {
    Trace trace;
    const auto pixels = static_cast<std::size_t>(frameWidth);
    if (t.size() <= pixels) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            trace.columns.push_back({axes.x(t[i]), std::max(left, axes.x(t[i] - hopS / 2)),
                                     std::min(width - right, axes.x(t[i] + hopS / 2)), v[i], v[i]});
        }
        return trace;
    }
    trace.decimated = true;
    std::size_t current = pixels;  // no column yet
    std::size_t lowAt = 0;
    std::size_t highAt = 0;
    auto close = [&](std::size_t pixel) {
        const double x0 = left + static_cast<double>(pixel);
        const double a = v[std::min(lowAt, highAt)];
        const double b = v[std::max(lowAt, highAt)];
        trace.columns.push_back({x0 + 0.5, x0, x0 + 1.0, a, b});
    };
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto pixel = static_cast<std::size_t>(
            std::clamp(std::floor((axes.x(t[i]) - left)), 0.0, static_cast<double>(pixels - 1)));
        if (pixel != current) {
            if (current != pixels) {
                close(current);
            }
            current = pixel;
            lowAt = highAt = i;
        } else if (v[i] < v[lowAt]) {
            lowAt = i;
        } else if (v[i] > v[highAt]) {
            highAt = i;
        }
    }
    if (current != pixels) {
        close(current);
    }
    return trace;
}

std::string polyline(const char* id, const char* colour, double strokeWidth, const Axes& axes, const Trace& trace) {
    std::string points;
    points.reserve(trace.columns.size() * 24);
    for (const Column& c : trace.columns) {
        const std::string x = num(c.x);
        points += x + "," + num(axes.y(c.first)) + " ";
        if (trace.decimated && c.second != c.first) {
            points += x + "," + num(axes.y(c.second)) + " ";
        }
    }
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
        points += num(c.x) + "," + num(axes.y(c.high()) - 0.5) + " ";
    }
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
    double runEnd = -1.0;
    auto flush = [&] {
        if (runEnd > runStart) {
            const std::string w = num(std::max(runEnd - runStart, 1.0));
            path.append("M").append(num(runStart)).append(" ").append(num(y));
            path.append("h").append(w).append("v").append(num(markHeight)).append("h-").append(w).append("z");
        }
    };
    for (const Column& c : trace.columns) {
        if (!(c.low() < axes.floor())) {
            continue;
        }
        if (c.x0 > runEnd + 0.05) {
            flush();
            runStart = c.x0;
        }
        runEnd = c.x1;
    }
    flush();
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
    static const LoudnessCurves none;
    const LoudnessCurves& curve = l.curves ? *l.curves : none;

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
    const double ceiling = std::ceil((loudest + 1.0) / 5.0) * 5.0;
    const double floor = std::max(-80.0, std::min(ceiling - 30.0, std::floor(quietest / 5.0) * 5.0));
    const Axes axes(std::max(l.durationS, 0.1), floor, ceiling);
    const double hopS = curve.hopMs / 1000.0;
    const Trace momentary = traceOf(axes, curve.times, curve.momentary, hopS);
    const Trace shortterm = traceOf(axes, curve.times, curve.shortterm, hopS);

    std::ostringstream svg;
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
    const double yStep = tickStep(ceiling - floor, 8);
    std::string labels;
    for (double v = std::ceil(floor / yStep) * yStep; v <= ceiling + 1e-9; v += yStep) {
        const std::string y = num(axes.y(v));
        svg << "<line x1=\"" << num(left) << "\" y1=\"" << y << "\" x2=\"" << num(width - right) << "\" y2=\"" << y
            << "\"/>\n";
        labels += "<text x=\"" + num(left - 6) + "\" y=\"" + num(axes.y(v) + 4) + "\" text-anchor=\"end\">" +
                  num(v).substr(0, num(v).size() - 2) + "</text>\n";
    }
    const double tStep = timeStep(axes.seconds(), 10);
    const Clock clock = clockFor(axes.seconds(), tStep);
    for (double t = 0.0; t <= axes.seconds() + 1e-9; t += tStep) {
        const std::string x = num(axes.x(t));
        svg << "<line x1=\"" << x << "\" y1=\"" << num(top) << "\" x2=\"" << x << "\" y2=\"" << num(frameBottom)
            << "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + num(frameBottom + 16) + "\" text-anchor=\"middle\">" +
                  timeLabel(t, clock) + "</text>\n";
    }
    const char* unit = clock == Clock::hours ? "h:min" : clock == Clock::minutes ? "min:s" : "s";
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
    svg << polyline("shortterm", shorttermLine, shortterm.decimated ? 1.5 : 2.0, axes, shortterm);
    const bool hasRange = std::isfinite(l.rangeLowLufs) && std::isfinite(l.rangeHighLufs);
    if (hasRange) {
        const double high = axes.y(l.rangeHighLufs);
        const double low = axes.y(l.rangeLowLufs);
        svg << "<g id=\"loudness-range\">\n<rect x=\"" << num(left) << "\" y=\"" << num(high) << "\" width=\""
            << num(frameWidth) << "\" height=\"" << num(low - high) << "\" fill=\"" << rangeColour
            << "\" fill-opacity=\"" << rangeOpacity << "\"/>\n"
            << "<path d=\"M" << num(left) << " " << num(high) << "H" << num(width - right) << "M" << num(left) << " "
            << num(low) << "H" << num(width - right) << "\" stroke=\"" << rangeColour
            << "\" stroke-width=\"1.2\" stroke-dasharray=\"3 3\"/>\n</g>\n";
    }
    if (std::isfinite(l.integratedLufs)) {
        svg << horizontal("integrated", integratedLine, "", 1.5, axes.y(l.integratedLufs));
    }
    if (target) {
        svg << horizontal("target", targetLine, targetDash, 1.5, axes.y(*target));
    }
    const std::string momentaryBelow =
        belowFloor("momentary-below", momentaryMark, frameBottom - 2 * markHeight, axes, momentary);
    const std::string shorttermBelow =
        belowFloor("shortterm-below", shorttermMark, frameBottom - markHeight, axes, shortterm);
    if (!momentaryBelow.empty() || !shorttermBelow.empty()) {
        svg << "<g id=\"below-floor\">\n" << momentaryBelow << shorttermBelow << "</g>\n";
    }
    svg << "<rect x=\"" << num(left) << "\" y=\"" << num(top) << "\" width=\"" << num(frameWidth) << "\" height=\""
        << num(frameBottom - top) << "\" fill=\"none\" stroke=\"#333333\"/>\n";

    // Legend: each swatch drawn as its series is.
    const double sx = width - right + 14;
    auto lineSwatch = [&](double y, const char* colour, double strokeWidth, const char* dash) {
        return "<line x1=\"" + num(sx) + "\" y1=\"" + num(y - 4) + "\" x2=\"" + num(sx + 18) + "\" y2=\"" +
               num(y - 4) + "\" stroke=\"" + colour + "\" stroke-width=\"" + num(strokeWidth) + "\"" + dashed(dash) +
               "/>";
    };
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
        add(boxSwatch(y, rangeColour, 10, rangeOpacity) + "<path d=\"M" + num(sx) + " " + num(y - 9) + "h18M" +
                num(sx) + " " + num(y + 1) + "h18\" stroke=\"" + rangeColour +
                "\" stroke-width=\"1.2\" stroke-dasharray=\"3 3\"/>",
            "LRA " + oneDecimal(l.loudnessRangeLu) + " LU");
    }
    if (target) {
        add(lineSwatch(y, targetLine, 1.5, targetDash), "Target " + oneDecimal(*target) + " LUFS");
    }
    const std::string floorText = " below " + num(floor).substr(0, num(floor).size() - 2) + " LUFS";
    if (!momentaryBelow.empty()) {
        add(boxSwatch(y, momentaryMark, markHeight, ""), "Momentary" + floorText);
    }
    if (!shorttermBelow.empty()) {
        add(boxSwatch(y, shorttermMark, markHeight, ""), "Short-term" + floorText);
    }
    svg << "<g id=\"legend\">\n";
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
