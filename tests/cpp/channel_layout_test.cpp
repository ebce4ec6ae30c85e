/*
 * Checks how a channel layout is built from a name, a list of loudspeaker labels or a channel
 * mask, and which weights it then gives a meter. A layout carries labels, short names, roles and a
 * name; applyTo hands the roles to a Meter, and the tests read the resulting weights and channel
 * map back through MeterInternals. Expected values stand in tables that parameterised tests walk
 * through. Further tests cover channels left out of the measurement, the exact error messages, and
 * the loudness measured with a layout applied.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <phonalis/phonalis.hpp>
#include <string>
#include <vector>

#include "meter/impl.hpp"
#include "support/signals.hpp"

namespace {

using phonalis::Channel;
using phonalis::ChannelLayout;
using phonalis::Meter;
using phonalis::Mode;
using phonalis::detail::MeterInternals;

// The weights a meter holds after the layout has been applied to it.
std::vector<double> meterWeights(const ChannelLayout& layout) {
    // The meter gets exactly the layout's channel count, since applyTo throws on a mismatch.
    // Reading the weights from the meter tests the whole way from label through role to weight.
    Meter m(layout.channels(), 48000L, Mode::Momentary);
    layout.applyTo(m);
    return MeterInternals::impl(m).channelWeights;
}

using phonalis::test::joined;

struct Speaker {
    const char* label;
    // Compared exactly, so it must be the very double the meter holds: 1.0, 1.41 for raised side
    // and surround positions, 0.0 for an LFE.
    double weight;
};

struct NamedCase {
    // Passed to ChannelLayout::named and expected back from name().
    const char* name;
    std::vector<Speaker> speakers;  // in channel order
};

// Every layout name with its channels in the order the layout gives them:
// the BS.2051 systems in the order of their tables in BS.2051-3 (Tables 3 to
// 12), the common names in WAVE channel-mask order; each loudspeaker with its
// weight after BS.1770-5 (Table 5).
const NamedCase namedCases[] = {
    {"0+2+0", {{"M+030", 1.0}, {"M-030", 1.0}}},  // Table 3
    {"0+5+0",                                     // Table 4
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+110", 1.41}, {"M-110", 1.41}}},
    {"2+5+0",  // Table 5
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+110", 1.41}, {"M-110", 1.41},
      {"U+030", 1.0}, {"U-030", 1.0}}},
    {"4+5+0",  // Table 6
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+110", 1.41}, {"M-110", 1.41},
      {"U+030", 1.0}, {"U-030", 1.0}, {"U+110", 1.0}, {"U-110", 1.0}}},
    {"4+5+1",  // Table 7
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+110", 1.41}, {"M-110", 1.41},
      {"U+030", 1.0}, {"U-030", 1.0}, {"U+110", 1.0}, {"U-110", 1.0}, {"B+000", 1.0}}},
    {"3+7+0",  // Table 8: two LFE channels, last
     {{"M+000", 1.0}, {"M+030", 1.0}, {"M-030", 1.0}, {"U+045", 1.0}, {"U-045", 1.0}, {"M+090", 1.41},
      {"M-090", 1.41}, {"M+135", 1.0}, {"M-135", 1.0}, {"UH+180", 1.0}, {"LFE1", 0.0}, {"LFE2", 0.0}}},
    {"4+9+0",  // Table 9: one LFE, the screen pair last
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+090", 1.41}, {"M-090", 1.41},
      {"M+135", 1.0}, {"M-135", 1.0}, {"U+045", 1.0}, {"U-045", 1.0}, {"U+135", 1.0}, {"U-135", 1.0},
      {"M+SC", 1.0}, {"M-SC", 1.0}}},
    {"9+10+3",  // Table 10: LFE1 and LFE2
     {{"M+060", 1.41}, {"M-060", 1.41}, {"M+000", 1.0}, {"LFE1", 0.0},  {"M+135", 1.0},  {"M-135", 1.0},
      {"M+030", 1.0},  {"M-030", 1.0},  {"M+180", 1.0}, {"LFE2", 0.0},  {"M+090", 1.41}, {"M-090", 1.41},
      {"U+045", 1.0},  {"U-045", 1.0},  {"U+000", 1.0}, {"T+000", 1.0}, {"U+135", 1.0},  {"U-135", 1.0},
      {"U+090", 1.0},  {"U-090", 1.0},  {"U+180", 1.0}, {"B+000", 1.0}, {"B+045", 1.0},  {"B-045", 1.0}}},
    {"0+7+0",  // Table 11: sides before backs
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+090", 1.41}, {"M-090", 1.41},
      {"M+135", 1.0}, {"M-135", 1.0}}},
    {"4+7+0",  // Table 12
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+090", 1.41}, {"M-090", 1.41},
      {"M+135", 1.0}, {"M-135", 1.0}, {"U+045", 1.0}, {"U-045", 1.0}, {"U+135", 1.0}, {"U-135", 1.0}}},
    {"1.0", {{"M+000", 1.0}}},
    {"7.1",  // WAVE order: backs before sides
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+135", 1.0}, {"M-135", 1.0},
      {"M+090", 1.41}, {"M-090", 1.41}}},
    {"7.1.4",
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+135", 1.0}, {"M-135", 1.0},
      {"M+090", 1.41}, {"M-090", 1.41}, {"U+045", 1.0}, {"U-045", 1.0}, {"U+135", 1.0}, {"U-135", 1.0}}},
    {"9.1.6",
     {{"M+030", 1.0}, {"M-030", 1.0}, {"M+000", 1.0}, {"LFE1", 0.0}, {"M+135", 1.0}, {"M-135", 1.0},
      {"M+090", 1.41}, {"M-090", 1.41}, {"U+045", 1.0}, {"U-045", 1.0}, {"U+135", 1.0}, {"U-135", 1.0},
      {"M+060", 1.41}, {"M-060", 1.41}, {"U+090", 1.0}, {"U-090", 1.0}}},
};

class NamedLayouts : public ::testing::TestWithParam<NamedCase> {};

TEST_P(NamedLayouts, LabelsInTheirOrderAndWeightsAfterBs1770) {
    const NamedCase& c = GetParam();
    const ChannelLayout layout = ChannelLayout::named(c.name);
    std::vector<std::string> labels;
    std::vector<double> weights;
    for (const Speaker& s : c.speakers) {
        labels.emplace_back(s.label);
        weights.push_back(s.weight);
    }
    // Labels, weights and roles are matched by channel index, so the same loudspeakers in another
    // order are a different layout. Comparing whole vectors also catches a missing or extra
    // channel.
    EXPECT_EQ(layout.labels(), labels);
    EXPECT_EQ(meterWeights(layout), weights);
    EXPECT_EQ(layout.shortNames().size(), labels.size());
    EXPECT_EQ(layout.name(), c.name);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Only LFE channels leave the sums, and they do so as Channel::Unused.
        EXPECT_EQ(layout.roles()[i] == Channel::Unused, labels[i].rfind("LFE", 0) == 0) << labels[i];
    }
}

// Writes the labels out as a comma-separated list and builds the layout again from it. The
// layout's name is not compared, because one built from labels is named by its list. For 1.0 the
// list is just M+000, so parse must also recognise a single label without a comma.
TEST_P(NamedLayouts, LabelsAndParseGiveTheSameLayout) {
    const ChannelLayout layout = ChannelLayout::named(GetParam().name);
    for (const ChannelLayout& other :
         {ChannelLayout::fromLabels(joined(layout.labels())), ChannelLayout::parse(GetParam().name),
          ChannelLayout::parse(joined(layout.labels()))}) {
        EXPECT_EQ(other.labels(), layout.labels());
        EXPECT_EQ(other.roles(), layout.roles());
        EXPECT_EQ(other.shortNames(), layout.shortNames());
    }
}

INSTANTIATE_TEST_SUITE_P(Bs2051AndCommon, NamedLayouts, ::testing::ValuesIn(namedCases));

TEST(ChannelLayoutNames, CommonNamesAreTheBs2051ConfigurationsWhereTheOrdersAgree) {
    const std::pair<const char*, const char*> aliases[] = {
        {"mono", "1.0"},    {"2.0", "0+2+0"},    {"stereo", "0+2+0"}, {"5.1", "0+5+0"},
        {"5.1.2", "2+5+0"}, {"5.1.4", "4+5+0"},  {"22.2", "9+10+3"},
    };
    // The pairs must agree channel by channel, so 5.1 and 0+5+0 assign the same role to the same
    // channel.
    for (const auto& [common, bs2051] : aliases) {
        const ChannelLayout a = ChannelLayout::named(common);
        const ChannelLayout b = ChannelLayout::named(bs2051);
        EXPECT_EQ(a.labels(), b.labels()) << common;
        EXPECT_EQ(a.roles(), b.roles()) << common;
    }
    // 7.1 and 7.1.4 keep WAVE order (backs before sides); BS.2051's systems I
    // and J list the sides first: the same loudspeakers in another order.
    for (const auto& [common, bs2051] : {std::pair{"7.1", "0+7+0"}, {"7.1.4", "4+7+0"}}) {
        std::vector<std::string> a = ChannelLayout::named(common).labels();
        std::vector<std::string> b = ChannelLayout::named(bs2051).labels();
        // This has to come before the sorting, which removes the very difference in order it
        // asserts.
        EXPECT_NE(a, b) << common;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << common;
    }
}

TEST(ChannelLayoutNames, FivePointOneGivesTheMetersDefaultRoles) {
    Meter m(6, 48000L, Mode::Momentary);
    // The roles must match, not just the weights, so applying 5.1 to a new six-channel meter
    // leaves its map as it was.
    EXPECT_EQ(ChannelLayout::named("5.1").roles(), MeterInternals::impl(m).channelMap);
}

TEST(ChannelLayoutNames, DefaultRolesAreTheMetersForEveryCount) {
    // The loop runs up to the highest accepted count. 65 is the first above it and throws
    // domain_error, not the invalid_argument of bad labels, so a handler for one does not catch
    // the other.
    for (int channels = 1; channels <= 64; ++channels) {
        Meter m(channels, 48000L, Mode::Momentary);
        EXPECT_EQ(phonalis::defaultChannelRoles(channels), MeterInternals::impl(m).channelMap) << channels;
    }
    EXPECT_THROW(phonalis::defaultChannelRoles(65), std::domain_error);
}

TEST(ChannelLayoutLabels, ChannelsOfNoKnownPositionWeighOne) {
    const ChannelLayout none = ChannelLayout::unpositioned(3);
    EXPECT_EQ(none.labels(), (std::vector<std::string>{"-", "-", "-"}));
    EXPECT_EQ(none.shortNames(), none.labels());
    // Without a layout name to go by, name() is the list of labels, which parse can read again.
    EXPECT_EQ(none.name(), "-,-,-");
    EXPECT_EQ(meterWeights(none), (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(none.unpositionedChannels(), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(none.unmeasuredChannels().empty());
    // Among positioned channels, and given back by the layout's name.
    const ChannelLayout mixed = ChannelLayout::parse("M+030, M-030, -, LFE1, -");
    EXPECT_EQ(meterWeights(mixed), (std::vector<double>{1.0, 1.0, 1.0, 0.0, 1.0}));
    // Channels are numbered from 1, so the dashes are 3 and 5. LFE1 has a known position and is
    // not listed although it weighs nothing. A dash may repeat, unlike a loudspeaker label.
    EXPECT_EQ(mixed.unpositionedChannels(), (std::vector<int>{3, 5}));
    EXPECT_EQ(mixed.name(), "M+030,M-030,-,LFE1,-");
    EXPECT_EQ(ChannelLayout::parse(mixed.name()).labels(), mixed.labels());
    // A channel of unknown position is still measured, with weight 1.0, rather than left out of
    // the sums.
    EXPECT_EQ(ChannelLayout::parse("-").roles(), std::vector<Channel>{Channel::UnitWeightA});
    EXPECT_THROW(ChannelLayout::unpositioned(0), std::domain_error);
}

struct UnmeasuredCase {
    const char* what;
    // Empty means the meter's default roles for the channel count.
    std::vector<Channel> roles;
    // Empty leaves an LFE recognisable in the default roles alone.
    std::vector<std::string> labels;
    int channels;
    std::vector<int> unmeasured;  // from 1
    bool leavesOut;               // an LFE counts here
};

// The two functions differ on the LFE: unmeasuredChannels skips it, while leavesChannelOut answers
// yes for it. For 5.1 the list is therefore empty although a channel is left out.
TEST(UnmeasuredChannels, EveryChannelLeftOutButTheLfe) {
    // The default roles measure nothing beyond the sixth channel, so with 64 channels the list
    // runs from 7 to 64.
    std::vector<int> seventhOn;
    for (int c = 7; c <= 64; ++c) {
        seventhOn.push_back(c);
    }
    const ChannelLayout fiveOne = ChannelLayout::named("5.1");
    // Its last two channels are LFE1 and LFE2, so both have to be skipped, not just the first one
    // found.
    const ChannelLayout f = ChannelLayout::named("3+7+0");
    // Under default roles the fourth channel passes as the LFE. An Unused channel in roles given
    // without labels, such as channel 2 of three, is reported, because nothing says that it is an
    // LFE. An Unused channel labelled M+030 is reported too.
    const UnmeasuredCase cases[] = {
        {"defaults, stereo", {}, {}, 2, {}, false},
        {"defaults, five", {}, {}, 5, {}, false},
        {"defaults, 5.1: the fourth is their LFE", {}, {}, 6, {}, true},
        {"defaults, eight", {}, {}, 8, {7, 8}, true},
        {"defaults, 64", {}, {}, 64, seventhOn, true},
        {"5.1 by name", fiveOne.roles(), fiveOne.labels(), 6, {}, true},
        {"two LFE channels", f.roles(), f.labels(), 12, {}, true},
        {"roles without labels", {Channel::Left, Channel::Unused, Channel::Right}, {}, 3, {2}, true},
        {"an unused front", {Channel::Unused, Channel::Right}, {"M+030", "M-030"}, 2, {1}, true},
        {"every channel measured", {Channel::Left, Channel::Right}, {}, 2, {}, false},
    };
    for (const UnmeasuredCase& c : cases) {
        EXPECT_EQ(phonalis::unmeasuredChannels(c.roles, c.labels, c.channels), c.unmeasured) << c.what;
        EXPECT_EQ(phonalis::leavesChannelOut(c.roles, c.channels), c.leavesOut) << c.what;
    }
    EXPECT_TRUE(f.unmeasuredChannels().empty());
}

TEST(UnmeasuredChannels, NumbersInWords) {
    // Three or more numbers in a row become a range while two stay separate: {1, 2, 7, 8, 9} reads
    // "1, 2 and 7 to 9". The last item follows "and" without a comma before it, and an empty list
    // gives an empty text.
    const std::pair<std::vector<int>, const char*> cases[] = {
        {{}, ""},
        {{7}, "7"},
        {{7, 8}, "7 and 8"},
        {{3, 5, 9}, "3, 5 and 9"},
        {{7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}, "7 to 24"},
        {{1, 2, 7, 8, 9}, "1, 2 and 7 to 9"},
    };
    for (const auto& [channels, words] : cases) {
        EXPECT_EQ(phonalis::channelNumbers(channels), words);
    }
}

TEST(ChannelLayoutLabels, SpacesAroundLabelsAreIgnored) {
    // A tab is dropped like a space, and name() writes the list back without either. The
    // combination matches no layout name, which a label list does not need to.
    const ChannelLayout layout = ChannelLayout::fromLabels(" M+030 , M-030,\tLFE1 ");
    EXPECT_EQ(layout.labels(), (std::vector<std::string>{"M+030", "M-030", "LFE1"}));
    EXPECT_EQ(layout.roles(), (std::vector<Channel>{Channel::Left, Channel::Right, Channel::Unused}));
    EXPECT_EQ(layout.name(), "M+030,M-030,LFE1");
}

struct MaskCase {
    std::uint32_t mask;
    // One weight for each set bit, lowest bit first; the size doubles as the channel count passed
    // with the mask.
    std::vector<double> weights;
    const char* sameAs;  // a named layout with the same labels and roles, or nullptr
};

// Backs (bits 4 and 5) or sides (bits 9 and 10) without the other pair count as surrounds and
// weigh 1.41; with both pairs set the backs drop to 1.0. So 0x63F, bits 0 to 5, 9 and 10, gives
// its last two channels 1.41 and the two before them 1.0. A back centre (bit 8) is no second pair:
// in 0x13F the backs keep 1.41.
const MaskCase masks[] = {
    {0x4, {1.0}, "mono"},
    {0x3, {1.0, 1.0}, "2.0"},
    {0x3F, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}, "5.1"},   // surrounds flagged as backs
    {0x60F, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41}, "5.1"},  // surrounds flagged as sides
    {0x63F, {1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.41, 1.41}, "7.1"},
    {0x503F, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0}, "5.1.2"},
    {0x2D03F, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0, 1.0, 1.0}, "5.1.4"},
    {0x2D63F, {1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.41, 1.41, 1.0, 1.0, 1.0, 1.0}, "7.1.4"},
    {0x2D6FF, {1.0, 1.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0, 1.41, 1.41, 1.0, 1.0, 1.0, 1.0}, nullptr},  // 4+9+0's
    {0x33, {1.0, 1.0, 1.41, 1.41}, nullptr},
    {0x603, {1.0, 1.0, 1.41, 1.41}, nullptr},
    {0x13F, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0}, nullptr},  // 6.1 with backs and a back centre
    {0x70F, {1.0, 1.0, 1.0, 0.0, 1.0, 1.41, 1.41}, nullptr},  // 6.1 with sides and a back centre
    {0xFF, {1.0, 1.0, 1.0, 0.0, 1.41, 1.41, 1.0, 1.0}, nullptr},
    {0x807, {1.0, 1.0, 1.0, 1.0}, nullptr},
    {0x8, {0.0}, nullptr},
};

class ChannelMasks : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ChannelMasks, WeightsPerChannelInBitOrder) {
    const MaskCase& c = GetParam();
    const ChannelLayout layout = ChannelLayout::fromChannelMask(c.mask, static_cast<int>(c.weights.size()));
    EXPECT_EQ(meterWeights(layout), c.weights);
    if (c.sameAs != nullptr) {
        const ChannelLayout named = ChannelLayout::named(c.sameAs);
        // Labels depend on the mask as a whole. 0x3F and 0x60F flag different pairs, yet both give
        // M+110 and M-110 as 5.1 does, and the upper pair of 0x503F becomes U+030 and U-030 as in
        // 5.1.2.
        EXPECT_EQ(layout.labels(), named.labels());
        EXPECT_EQ(layout.roles(), named.roles());
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, ChannelMasks, ::testing::ValuesIn(masks));

TEST(ChannelMasks, EveryKnownBitHasItsLoudspeaker) {
    // 0x3FFFF sets the 18 lowest bits, one channel for each. With all pairs present, bits 4 and 5
    // read as M+135 and M-135 and bits 12 and 14 as U+045 and U-045, while the mask of 5.1.2 gives
    // the same bits other labels.
    const ChannelLayout layout = ChannelLayout::fromChannelMask(0x3FFFF, 18);
    EXPECT_EQ(layout.labels(),
              (std::vector<std::string>{"M+030", "M-030", "M+000", "LFE1", "M+135", "M-135", "M+SC", "M-SC", "M+180",
                                        "M+090", "M-090", "T+000", "U+045", "U+000", "U-045", "U+135", "U+180",
                                        "U-135"}));
    // A layout built from a mask is named by that mask, in upper-case hex digits.
    EXPECT_EQ(layout.name(), "channel mask 0x3FFFF");
}

// Each rejected input with the message the user sees.
struct Rejected {
    const char* what;
    // Wrapped in a function so that the exception is thrown inside the loop's try block and not
    // while the table is being built.
    std::function<void()> build;
    std::string message;
};

TEST(ChannelLayoutErrors, BadInputIsRejectedWithItsMessage) {
    // The messages list the accepted names in exactly this order, and the labels below likewise,
    // so a new name or label has to be added here too.
    const std::string names =
        "1.0, mono, 0+2+0, 2.0, stereo, 0+5+0, 5.1, 2+5+0, 5.1.2, 4+5+0, 5.1.4, 4+5+1, 3+7+0, 4+9+0, 9+10+3, 22.2, "
        "0+7+0, 4+7+0, 7.1, 7.1.4, 9.1.6";
    const std::string labels =
        "M+000, M+030, M-030, M+060, M-060, M+090, M-090, M+110, M-110, M+135, M-135, M+180, M+SC, M-SC, U+000, "
        "U+030, U-030, U+045, U-045, U+090, U-090, U+110, U-110, U+135, U-135, U+180, UH+180, T+000, B+000, B+045, "
        "B-045, LFE1, LFE2; - for a channel of no known position";
    // Expected from fromLabels and from parse, which treats this text with commas as a label list.
    // The first bad label is the one reported: Ls, not Rs.
    const std::string unknownLs = "unknown loudspeaker label \"Ls\"; accepted: " + labels;
    // Items of a label list count from 1, so a comma after two labels leaves an empty item 3. In
    // the rows with unknown bits the number of set bits equals the channel count, so a count
    // mismatch cannot be what rejects them: 0x80040003 has four bits set for four channels. An
    // empty mask fails on its count, 0 against 2.
    const Rejected cases[] = {
        {"unknown name", [] { ChannelLayout::named("5.2"); },
         "unknown channel layout \"5.2\"; accepted: " + names},
        {"unknown label", [] { ChannelLayout::fromLabels("M+030,M-030,M+000,LFE1,Ls,Rs"); }, unknownLs},
        {"lower-case label", [] { ChannelLayout::fromLabels("m+030"); },
         "unknown loudspeaker label \"m+030\"; accepted: " + labels},
        {"label twice", [] { ChannelLayout::fromLabels("M+030,M-030,M+030"); },
         "loudspeaker label \"M+030\" appears twice in \"M+030,M-030,M+030\""},
        {"empty label", [] { ChannelLayout::fromLabels("M+030,,M-030"); },
         "empty loudspeaker label (item 2) in \"M+030,,M-030\""},
        {"trailing comma", [] { ChannelLayout::fromLabels("M+030,M-030,"); },
         "empty loudspeaker label (item 3) in \"M+030,M-030,\""},
        {"no labels", [] { ChannelLayout::fromLabels(" "); },
         "no loudspeaker labels given; expected a comma-separated list such as M+030,M-030,M+000,LFE1,M+110,M-110"},
        {"parse, neither", [] { ChannelLayout::parse("surround"); },
         "unknown channel layout \"surround\": neither a layout name (" + names +
             ") nor comma-separated loudspeaker labels such as M+030,M-030,M+000,LFE1,M+110,M-110"},
        {"parse, bad label", [] { ChannelLayout::parse("M+030,M-030,M+000,LFE1,Ls,Rs"); }, unknownLs},
        {"mask bit 31", [] { ChannelLayout::fromChannelMask(0x80000000u, 1); },
         "channel mask 0x80000000: bit 31 is not a known speaker position"},
        {"mask bits 18 and 31", [] { ChannelLayout::fromChannelMask(0x80040003u, 4); },
         "channel mask 0x80040003: bits 18 and 31 are not known speaker positions"},
        {"mask bits 18, 19 and 20", [] { ChannelLayout::fromChannelMask(0x1C0000u, 3); },
         "channel mask 0x1C0000: bits 18, 19 and 20 are not known speaker positions"},
        {"mask too short", [] { ChannelLayout::fromChannelMask(0x3F, 8); },
         "channel mask 0x3F names 6 speaker positions but there are 8 channels"},
        {"mask too long", [] { ChannelLayout::fromChannelMask(0x63F, 6); },
         "channel mask 0x63F names 8 speaker positions but there are 6 channels"},
        {"empty mask", [] { ChannelLayout::fromChannelMask(0, 2); },
         "channel mask 0x0 names 0 speaker positions but there are 2 channels"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        try {
            cases[i].build();
            // Reached when build returns without throwing. The failure is recorded and the loop
            // goes on, so one run shows all rows that are wrong.
            ADD_FAILURE() << cases[i].what << ": accepted";
        } catch (const std::invalid_argument& e) {
            // The message is a std::string, so this compares the text and not the address of
            // what().
            EXPECT_EQ(e.what(), cases[i].message) << cases[i].what;
        }
    }
}

TEST(ChannelLayoutApply, ChannelCountMismatchChangesNothing) {
    Meter m(2, 48000L, Mode::Momentary);
    // Moves the map away from its default first (setChannel counts from 0). If the failed applyTo
    // reset the roles or wrote some of them, the last check would no longer find Left and Unused.
    m.setChannel(1, Channel::Unused);
    try {
        ChannelLayout::named("5.1").applyTo(m);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "channel layout \"5.1\" has 6 channels but the meter has 2");
    }
    EXPECT_EQ(MeterInternals::impl(m).channelMap, (std::vector<Channel>{Channel::Left, Channel::Unused}));
}

// With nullptr the meter keeps its default roles. Otherwise the layout is applied before the
// frames go in, so the whole signal is measured with its weights. The samples are interleaved,
// hence the division by the channel count to get frames.
double momentary(const std::vector<float>& audio, int channels, const ChannelLayout* layout) {
    Meter m(channels, 48000L, Mode::Momentary);
    if (layout != nullptr) {
        layout->applyTo(m);
    }
    m.addFrames(audio.data(), audio.size() / static_cast<std::size_t>(channels));
    return m.loudnessMomentary();
}

// Doubling the weight of the one channel doubles the summed energy, a rise of 10 log10(2), about
// 3.01 dB. Dual mono differs from mono in its role; the label and short name stay those of a
// single centre loudspeaker.
TEST(ChannelLayoutApply, DualMonoReadsThreeDecibelsAboveMono) {
    const auto audio = phonalis::test::noise(48000, 1, 0.3f);
    const ChannelLayout dual = ChannelLayout::dualMono();
    const ChannelLayout mono = ChannelLayout::named("mono");
    const double plain = momentary(audio, 1, nullptr);
    // Exact on purpose: the mono layout must match the untouched defaults of a one-channel meter
    // to the last bit.
    EXPECT_EQ(momentary(audio, 1, &mono), plain);
    EXPECT_NEAR(momentary(audio, 1, &dual) - plain, 10.0 * std::log10(2.0), 1e-12);
    EXPECT_EQ(dual.roles(), std::vector<Channel>{Channel::DoubleWeight});
    EXPECT_EQ(dual.labels(), std::vector<std::string>{"M+000"});
    EXPECT_EQ(mono.shortNames(), std::vector<std::string>{"M"});
    EXPECT_EQ(dual.shortNames(), mono.shortNames());
}

// The scanner used to weigh back and side pairs alike (1.41). With the
// layout, the backs of a 7.1 file weigh 1.0; 5.1 surrounds keep 1.41 whichever
// pair their mask flags.
struct OldMappingCase {
    std::uint32_t mask;
    // One role for each channel, so the size also gives the channel count.
    std::vector<Channel> oldRoles;
    // Counted from 0; the other channels are silenced.
    std::vector<int> signalChannels;
    double difference;  // LU, new minus old
};

class AgainstOldMaskMapping : public ::testing::TestWithParam<OldMappingCase> {};

TEST_P(AgainstOldMaskMapping, MomentaryDifference) {
    const OldMappingCase& c = GetParam();
    const int channels = static_cast<int>(c.oldRoles.size());
    auto audio = phonalis::test::noise(48000, channels, 0.3f);
    // In the interleaved signal sample i belongs to channel i % channels. If channels whose weight
    // did not change kept their sound, they would dilute the effect and the backs would show less
    // than their full drop.
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const int channel = static_cast<int>(i % static_cast<std::size_t>(channels));
        if (std::find(c.signalChannels.begin(), c.signalChannels.end(), channel) == c.signalChannels.end()) {
            audio[i] = 0.0f;
        }
    }
    Meter old(channels, 48000L, Mode::Momentary);
    // The old mapping is set by hand, channel by channel, while the new one comes from the mask.
    // Both meters get the same samples, so the difference comes from the weights.
    for (int ch = 0; ch < channels; ++ch) {
        old.setChannel(static_cast<std::uint32_t>(ch), c.oldRoles[static_cast<std::size_t>(ch)]);
    }
    old.addFrames(audio.data(), 48000);
    const ChannelLayout layout = ChannelLayout::fromChannelMask(c.mask, channels);
    EXPECT_NEAR(momentary(audio, channels, &layout) - old.loudnessMomentary(), c.difference, 1e-9);
}

// In mask bit order, so the backs are channels 4 and 5 and the sides 6 and 7, both pairs as
// surrounds.
const std::vector<Channel> old71{Channel::Left,         Channel::Right,         Channel::Center,
                                 Channel::Unused,       Channel::LeftSurround,  Channel::RightSurround,
                                 Channel::LeftSurround, Channel::RightSurround};
const std::vector<Channel> old51{Channel::Left,   Channel::Right,        Channel::Center,
                                 Channel::Unused, Channel::LeftSurround, Channel::RightSurround};
// The weight is a common factor of the sounding channels, so the drop is the same for one back
// channel as for both.
const double backDrop = 10.0 * std::log10(1.0 / 1.41);  // about -1.49 LU

// The backs of 0x63F drop, as a pair and with the right one alone. Its sides and fronts must not
// move, nor the surrounds of a six-channel file, whether its mask flags them as backs (0x3F) or as
// sides (0x60F).
INSTANTIATE_TEST_SUITE_P(Table, AgainstOldMaskMapping,
                         ::testing::Values(OldMappingCase{0x63F, old71, {4, 5}, backDrop},
                                           OldMappingCase{0x63F, old71, {5}, backDrop},
                                           OldMappingCase{0x63F, old71, {6, 7}, 0.0},
                                           OldMappingCase{0x63F, old71, {0, 1, 2}, 0.0},
                                           OldMappingCase{0x3F, old51, {4, 5}, 0.0},
                                           OldMappingCase{0x60F, old51, {4, 5}, 0.0}));

}  // namespace
