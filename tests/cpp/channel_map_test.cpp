/*
 * Checks how a meter assigns roles to channels and turns those roles into loudness weights. Most
 * tests reach through MeterInternals into the meter's implementation, where channelMap holds the
 * roles and channelWeights the factors derived from them. A test that edits the map by hand must
 * call recalcChannelWeights before it reads weights or adds audio. The last test follows the
 * weights through to measured loudness.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <phonalis/phonalis.hpp>

#include "support/internals.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::Mode;
using phonalis::detail::Meter;
using phonalis::detail::MeterInternals;

struct DefaultRoles {
    int channels;
    std::vector<double> weights;
};

class ChannelDefaults : public ::testing::TestWithParam<DefaultRoles> {};

TEST_P(ChannelDefaults, WeightsByChannelCount) {
    const DefaultRoles& d = GetParam();
    Meter m(d.channels, 48000L, Mode::Global);
    EXPECT_EQ(MeterInternals::impl(m).channelWeights, d.weights);
}

std::vector<double> sixtyFour() {
    std::vector<double> w{1.0, 1.0, 1.0, 0.0, 1.41, 1.41};
    // Channels 7 to 64 are padded with weight 0.0, so by default they add nothing to the loudness.
    w.resize(64, 0.0);
    return w;
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelDefaults,
                         ::testing::Values(DefaultRoles{1, {1.0}}, DefaultRoles{2, {1.0, 1.0}},
                                           DefaultRoles{3, {1.0, 1.0, 1.0}}, DefaultRoles{4, {1.0, 1.0, 1.41, 1.41}},
                                           DefaultRoles{5, {1.0, 1.0, 1.0, 1.41, 1.41}},
                                           DefaultRoles{6, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}},
                                           DefaultRoles{7, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 0.0}},
                                           DefaultRoles{64, sixtyFour()}));

TEST(ChannelWeights, SurroundWeightIsTheDoubleNearest141) {
    std::uint64_t bits;
    const double w = 1.41;
    std::memcpy(&bits, &w, sizeof bits);
    // The other tests compare weights with exact equality, so the constant is pinned to its bit
    // pattern.
    EXPECT_EQ(bits, 0x3FF68F5C28F5C28Full);
}

TEST(ChannelWeights, EveryRoleCodeHasAWeight) {
    Meter m(6, 48000L, Mode::Global);
    auto& impl = MeterInternals::impl(m);
    const std::pair<unsigned, double> cases[] = {{0, 0.0},  {1, 1.0},  {3, 1.0},  {4, 1.41},  {5, 1.41},
                                                 {6, 2.0},  {7, 1.0},  {8, 1.0},  {9, 1.41},  {12, 1.41},
                                                 {13, 1.0}, {200, 1.0}, {255, 1.0}};
    for (const auto& [code, weight] : cases) {
        impl.channelMap[3] = static_cast<Channel>(code);
        // Writing to the map leaves the weights stale until this call. Index 3 starts at 0.0 in
        // the six-channel default, so a result of 1.0 shows the recalculation took effect.
        impl.recalcChannelWeights();
        EXPECT_EQ(impl.channelWeights[3], weight) << "role " << code;
        EXPECT_EQ(impl.channelWeights.size(), 6u);
    }
}

TEST(ChannelWeights, InitChannelMapOverwritesEarlierRoles) {
    Meter m(2, 48000L, Mode::Global);
    auto& impl = MeterInternals::impl(m);
    impl.channelMap[1] = Channel::Unused;
    // The meter was built for two channels; the call must resize the map to four and replace the
    // Unused role.
    impl.initChannelMap(4);
    EXPECT_EQ(impl.channelMap,
              (std::vector<Channel>{Channel::Left, Channel::Right, Channel::LeftSurround, Channel::RightSurround}));
}

TEST(ChannelWeights, SurroundRolesRaiseLoudnessBy141) {
    const auto audio = phonalis::test::noise(48000, 2, 0.3f);
    auto momentary = [&](Channel left, Channel right) {
        Meter m(2, 48000L, Mode::Momentary);
        auto& impl = MeterInternals::impl(m);
        impl.channelMap = {left, right};
        impl.recalcChannelWeights();
        m.addFrames(audio.data(), 48000);
        return m.loudnessMomentary();
    };
    const double front = momentary(Channel::Left, Channel::Right);
    EXPECT_EQ(momentary(Channel::Right, Channel::Left), front);
    // Both channels' power is scaled by 1.41, which raises the level by 10 * log10(1.41), about
    // 1.49 LU.
    EXPECT_NEAR(momentary(Channel::LeftSurround, Channel::RightSurround) - front, 10.0 * std::log10(1.41), 1e-12);
}

}  // namespace
