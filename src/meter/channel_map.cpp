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
    channelMap = defaultChannelRoles(static_cast<int>(channels));
    recalcChannelWeights();
}

void Impl::recalcChannelWeights() {
    channelWeights.clear();
    for (const Channel role : channelMap) {
        channelWeights.push_back(weightOf(role));
    }
}

}  // namespace phonalis::detail

namespace phonalis {

std::vector<Channel> defaultChannelRoles(int channels) {
    const int count = ChannelCount(channels).value();
    if (count == 4) {
        return {Channel::Left, Channel::Right, Channel::LeftSurround, Channel::RightSurround};
    }
    if (count == 5) {
        return {Channel::Left, Channel::Right, Channel::Center, Channel::LeftSurround, Channel::RightSurround};
    }
    // L, R, C, (LFE), Ls, Rs; anything beyond is not measured by default.
    static constexpr Channel layout[6] = {Channel::Left,   Channel::Right,        Channel::Center,
                                          Channel::Unused, Channel::LeftSurround, Channel::RightSurround};
    std::vector<Channel> roles(static_cast<std::size_t>(count), Channel::Unused);
    for (int p = 0; p < count && p < 6; ++p) {
        roles[static_cast<std::size_t>(p)] = layout[p];
    }
    return roles;
}

}  // namespace phonalis
