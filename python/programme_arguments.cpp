/*
 * Turns the wide integers that come from Python into checked, typed settings, so that a bad hop or
 * sample rate throws before a request exists.
 */
#include "programme_arguments.hpp"

#include <string>

#include "arguments.hpp"
#include "phonalis/k_filter.hpp"
#include "phonalis/limits.hpp"

namespace phonalis::python {

ProgrammeOptions programmeOptions(bool truePeak, bool histogram, bool curves, long long curveHopMs) {
    constexpr auto minHop = static_cast<long long>(minCurveHopMs);
    constexpr auto maxHop = static_cast<long long>(maxCurveHopMs);
    // Tested while the value is still signed: after the cast below, -1 would be 2^64 - 1. Both
    // ends are accepted, and the hop is checked even when curves is false.
    if (curveHopMs < minHop || curveHopMs > maxHop) {
        throwOutOfRange("curve_hop_ms", std::to_string(minHop) + " to " + std::to_string(maxHop) + " ms",
                        std::to_string(curveHopMs));
    }
    ProgrammeOptions options;
    options.truePeak = truePeak;
    options.histogram = histogram;
    options.curves = curves;
    options.curveHopMs = static_cast<std::uint64_t>(curveHopMs);
    return options;
}

ProgrammeRequest programmeRequest(long long sampleRate, bool truePeak, bool histogram, bool curves,
                                  long long curveHopMs) {
    // This order decides which error is raised when several arguments are bad; the stability check
    // comes last and needs the checked rate.
    const SampleRate rate = checkedSampleRate(sampleRate);
    ProgrammeOptions options = programmeOptions(truePeak, histogram, curves, curveHopMs);
    requireStableKWeighting(rate.value());  // std::invalid_argument: ValueError
    return {rate, std::move(options)};
}

}  // namespace phonalis::python
