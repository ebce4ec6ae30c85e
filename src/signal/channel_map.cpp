#include "meter/impl.hpp"

namespace phonalis::detail {

namespace {

// BS.1770 channel weights: surround channels 1.41 (the tabulated value, not
// the square root of 2), unused channels 0, every other role 1.0.
double weightOf(Channel role) noexcept {
    switch (role) {
        case Channel::Unused:
            return 0.0;
        case Channel::LeftSurround:
        case Channel::RightSurround:
        case Channel::SurroundWeightA:
        case Channel::SurroundWeightB:
        case Channel::SurroundWeightC:
        case Channel::SurroundWeightD:
            return 1.41;
        case Channel::DoubleWeight:
            return 2.0;
        default:
            return 1.0;
    }
}

}  // namespace

void Impl::initChannelMap(std::uint64_t channels) {
    channelMap.resize(channels);
    if (channels == 4) {
        channelMap = {Channel::Left, Channel::Right, Channel::LeftSurround, Channel::RightSurround};
    } else if (channels == 5) {
        channelMap = {Channel::Left, Channel::Right, Channel::Center, Channel::LeftSurround, Channel::RightSurround};
    } else {
        // L, R, C, (LFE), Ls, Rs; anything beyond is not measured by default.
        static constexpr Channel layout[6] = {Channel::Left,   Channel::Right,        Channel::Center,
                                              Channel::Unused, Channel::LeftSurround, Channel::RightSurround};
        for (std::uint64_t p = 0; p < channels; ++p) {
            channelMap[p] = p < 6 ? layout[p] : Channel::Unused;
        }
    }
    recalcChannelWeights();
}

void Impl::recalcChannelWeights() {
    channelWeights.clear();
    for (const Channel role : channelMap) {
        channelWeights.push_back(weightOf(role));
    }
}

}  // namespace phonalis::detail
