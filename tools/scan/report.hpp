#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "results.hpp"

namespace phonalis::scan {

// What the three report writers print: the files in input order (measured or
// not), the album when at least two were measured, and the --target settings.
struct Report {
    const std::vector<FileResult>& files;
    const AlbumResult* album = nullptr;
    std::optional<double> target;
    double maxTruePeak = -1.0;
    bool channels = false;
};

// One figure of a result, named for each output format.
struct Field {
    const char* key;    // JSON and CSV
    const char* title;  // table header
    const char* unit;   // table header, second line
    double Loudness::* value;
};

// The figures of every result, in report order.
const std::vector<Field>& loudnessFields();

// 20 log10 of a linear peak; minus infinity for 0. NaN (not measured) stays NaN.
double decibels(double amplitude);
// One decimal, the way meters show it; "-inf" for minus infinity, "-" for NaN.
std::string oneDecimal(double value, bool sign = false);
// Shortest text that reads back as the same double; empty for NaN.
std::string fullPrecision(double value);
// h:mm:ss.s or m:ss.s
std::string clockTime(double seconds);

void writeTable(std::ostream& out, const Report& report);
void writeJson(std::ostream& out, const Report& report);
void writeCsv(std::ostream& out, const Report& report);

}  // namespace phonalis::scan
