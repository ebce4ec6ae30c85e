#include "svg_plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "audio_reader.hpp"
#include "report.hpp"

namespace phonalis::scan {

namespace {

constexpr double width = 960.0;
constexpr double height = 480.0;
constexpr double left = 70.0;
constexpr double right = 180.0;  // room for the legend
constexpr double top = 40.0;
constexpr double bottom = 55.0;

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

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", v);
    return text;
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

std::string timeLabel(double seconds, double step) {
    if (step >= 60.0 || seconds >= 600.0) {
        const auto s = static_cast<long>(std::lround(seconds));
        char text[32];
        std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
        return text;
    }
    std::ostringstream out;
    out << seconds;
    return out.str();
}

// Maps seconds and LUFS to SVG coordinates inside the plot frame, clamping
// loudness (minus infinity included) to the visible range.
class Axes {
public:
    Axes(double seconds, double floor, double ceiling) : seconds_(seconds), floor_(floor), ceiling_(ceiling) {}
    double x(double t) const { return left + (width - left - right) * t / seconds_; }
    double y(double lufs) const {
        const double v = std::clamp(lufs, floor_, ceiling_);
        return top + (height - top - bottom) * (ceiling_ - v) / (ceiling_ - floor_);
    }
    double floor() const { return floor_; }
    double ceiling() const { return ceiling_; }
    double seconds() const { return seconds_; }

private:
    double seconds_;
    double floor_;
    double ceiling_;
};

std::string polyline(const char* id, const char* colour, double strokeWidth, const Axes& axes,
                     const std::vector<double>& t, const std::vector<double>& v) {
    std::string points;
    points.reserve(t.size() * 14);
    for (std::size_t i = 0; i < t.size(); ++i) {
        points += num(axes.x(t[i])) + "," + num(axes.y(v[i])) + " ";
    }
    if (!points.empty()) {
        points.pop_back();
    }
    return std::string("<polyline id=\"") + id + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" +
           num(strokeWidth) + "\" stroke-linejoin=\"round\" points=\"" + points + "\"/>\n";
}

std::string horizontal(const char* id, const char* colour, const char* dash, const Axes& axes, double lufs) {
    const std::string y = num(axes.y(lufs));
    return std::string("<line id=\"") + id + "\" x1=\"" + num(left) + "\" y1=\"" + y + "\" x2=\"" +
           num(width - right) + "\" y2=\"" + y + "\" stroke=\"" + colour + "\" stroke-width=\"1.5\"" +
           (dash[0] != 0 ? std::string(" stroke-dasharray=\"") + dash + "\"" : std::string()) + "/>\n";
}

}  // namespace

std::string plotPathFor(const std::string& requested, std::size_t index, std::size_t inputs) {
    if (inputs <= 1) {
        return requested;
    }
    const std::filesystem::path path(requested);
    std::string name = path.stem().string() + "-" + std::to_string(index + 1);
    name += path.has_extension() ? path.extension().string() : std::string(".svg");
    return (path.parent_path() / name).string();
}

void writePlot(const std::string& svgPath, const FileResult& file, std::optional<double> target) {
    const Loudness& l = file.loudness;
    const LoudnessCurve& curve = file.curve;

    double loudest = -20.0;
    for (const double v : {l.maxMomentary, l.maxShortterm, target.value_or(-100.0)}) {
        if (std::isfinite(v)) {
            loudest = std::max(loudest, v);
        }
    }
    double quietest = std::isfinite(l.integrated) ? l.integrated - 25.0 : -60.0;
    if (std::isfinite(l.rangeLow)) {
        quietest = std::min(quietest, l.rangeLow - 10.0);
    }
    const double ceiling = std::ceil((loudest + 1.0) / 5.0) * 5.0;
    const double floor = std::max(-80.0, std::min(ceiling - 30.0, std::floor(quietest / 5.0) * 5.0));
    const Axes axes(std::max(l.seconds, 0.1), floor, ceiling);

    std::ostringstream svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<title>Loudness of " << escaped(file.path) << "</title>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << left << "\" y=\"24\" font-size=\"14\" font-weight=\"bold\">"
        << escaped(std::filesystem::path(file.path).filename().string()) << "</text>\n";

    // Loudness-range band under everything else.
    if (std::isfinite(l.rangeLow) && std::isfinite(l.rangeHigh)) {
        svg << "<rect id=\"loudness-range\" x=\"" << num(left) << "\" y=\"" << num(axes.y(l.rangeHigh))
            << "\" width=\"" << num(width - left - right) << "\" height=\""
            << num(axes.y(l.rangeLow) - axes.y(l.rangeHigh)) << "\" fill=\"#4a90d9\" fill-opacity=\"0.15\"/>\n";
    }

    // Grid and axes.
    svg << "<g id=\"axes\" stroke=\"#cccccc\" stroke-width=\"1\">\n";
    const double yStep = tickStep(ceiling - floor, 8);
    std::string labels;
    for (double v = std::ceil(floor / yStep) * yStep; v <= ceiling + 1e-9; v += yStep) {
        const std::string y = num(axes.y(v));
        svg << "<line x1=\"" << num(left) << "\" y1=\"" << y << "\" x2=\"" << num(width - right) << "\" y2=\"" << y
            << "\"/>\n";
        labels += "<text x=\"" + num(left - 6) + "\" y=\"" + num(axes.y(v) + 4) + "\" text-anchor=\"end\">" +
                  num(v).substr(0, num(v).size() - 2) + "</text>\n";
    }
    const double tStep = tickStep(axes.seconds(), 10);
    for (double t = 0.0; t <= axes.seconds() + 1e-9; t += tStep) {
        const std::string x = num(axes.x(t));
        svg << "<line x1=\"" << x << "\" y1=\"" << num(top) << "\" x2=\"" << x << "\" y2=\"" << num(height - bottom)
            << "\"/>\n";
        labels += "<text x=\"" + x + "\" y=\"" + num(height - bottom + 16) + "\" text-anchor=\"middle\">" +
                  timeLabel(t, tStep) + "</text>\n";
    }
    svg << "<rect x=\"" << num(left) << "\" y=\"" << num(top) << "\" width=\"" << num(width - left - right)
        << "\" height=\"" << num(height - top - bottom) << "\" fill=\"none\" stroke=\"#333333\"/>\n</g>\n"
        << "<g id=\"labels\">\n"
        << labels
        << "<text x=\"" << num(left + (width - left - right) / 2) << "\" y=\"" << num(height - 12)
        << "\" text-anchor=\"middle\">Time (" << (tStep >= 60.0 || axes.seconds() >= 600.0 ? "min:s" : "s")
        << ")</text>\n"
        << "<text x=\"16\" y=\"" << num(top + (height - top - bottom) / 2) << "\" text-anchor=\"middle\" transform=\"rotate(-90 16 "
        << num(top + (height - top - bottom) / 2) << ")\">Loudness (LUFS)</text>\n</g>\n";

    svg << polyline("shortterm", "#1f5fa8", 2.0, axes, curve.seconds, curve.shortterm)
        << polyline("momentary", "#e08a1e", 1.0, axes, curve.seconds, curve.momentary);
    if (std::isfinite(l.integrated)) {
        svg << horizontal("integrated", "#c0392b", "", axes, l.integrated);
    }
    if (target) {
        svg << horizontal("target", "#2e8b57", "6 4", axes, *target);
    }

    // Legend.
    struct Entry {
        const char* colour;
        std::string text;
    };
    std::vector<Entry> entries{{"#e08a1e", "Momentary (400 ms)"}, {"#1f5fa8", "Short-term (3 s)"}};
    if (std::isfinite(l.integrated)) {
        entries.push_back({"#c0392b", "Integrated " + oneDecimal(l.integrated) + " LUFS"});
    }
    entries.push_back({"#4a90d9", "LRA " + oneDecimal(l.range) + " LU"});
    if (target) {
        entries.push_back({"#2e8b57", "Target " + oneDecimal(*target) + " LUFS"});
    }
    svg << "<g id=\"legend\">\n";
    double y = top + 10;
    for (const Entry& e : entries) {
        svg << "<rect x=\"" << num(width - right + 14) << "\" y=\"" << num(y - 8) << "\" width=\"16\" height=\"8\" fill=\""
            << e.colour << "\"/>\n<text x=\"" << num(width - right + 36) << "\" y=\"" << num(y) << "\">"
            << escaped(e.text) << "</text>\n";
        y += 20;
    }
    svg << "</g>\n</svg>\n";

    std::ofstream out(svgPath, std::ios::binary | std::ios::trunc);
    out << svg.str();
    out.close();
    if (!out) {
        throw ScanError("cannot write plot " + svgPath);
    }
}

}  // namespace phonalis::scan
