/*
 * Guards that run before a meter touches its record or the caller's samples. Meter::record turns a
 * moved-from meter into a logic_error, and checkFrames goes through it before rejecting released
 * rings and null pointers. Both addFrames and addFramesMT call checkFrames first, so a refused
 * call changes no measurement state.
 */
#include <stdexcept>
#include <string>
#include <variant>

#include "meter/impl.hpp"
#include "phonalis/meter.hpp"
#include "signal/frame_access.hpp"

namespace phonalis::detail {

// Const covers only the pointer: the record returned is still mutable.
Impl& Meter::record() const {
    if (!impl) {
        throw std::logic_error("Meter: this meter was moved from; assign a meter to it or call reset()");
    }
    return *impl;
}

namespace {

[[noreturn]] void nullSamples(const char* operation, const std::string& what, std::uint64_t frames) {
    throw std::invalid_argument(std::string(operation) + ": " + what + " is null, with frames = " +
                                std::to_string(frames));
}

}  // namespace

// Only the pointers are checked: the samples behind them are the caller's.
void Meter::checkFrames(const char* operation, FrameData data, std::uint64_t frames) const {
    record().requireRings(operation);
    // An empty call may pass null pointers, but the meter's own state has already been checked.
    if (frames == 0) {
        return;
    }
    std::visit(
        [&](auto src) {
            if (src == nullptr) {
                nullSamples(operation, frame::isPlanar<decltype(src)> ? "the array of channel pointers"
                                                                              : "the sample pointer",
                            frames);
            }
            if constexpr (frame::isPlanar<decltype(src)>) {
                // The outer array is known to be non-null here, so src[c] can be read.
                for (std::int32_t c = 0; c < channels; ++c) {
                    if (src[c] == nullptr) {
                        nullSamples(operation, "the sample pointer of channel " + std::to_string(c), frames);
                    }
                }
            }
        },
        data);
}

}  // namespace phonalis::detail
