/*
 * Turns a description of a programme's channels into the roles that decide how a meter weights
 * them. Named layouts, channel masks and unpositioned channels are all first written as a
 * comma-separated label list and then go through fromLabels, which looks up each loudspeaker,
 * derives its role and refuses unknown or repeated labels. Dual mono is built directly. Roles,
 * labels and short names are parallel lists with one entry per channel, and applyTo copies the
 * roles to a meter with the same channel count. The free functions at the end find channels left
 * out of the measurement and word their numbers for messages.
 */
#include "phonalis/channel_layout.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace phonalis {

namespace {

// A BS.2051 loudspeaker at its nominal position, in degrees; positive
// azimuths are on the left. LFE positions do not matter: LFE channels are
// never measured.
struct Loudspeaker {
    // The key of the lookup: it is compared exactly, including case and sign.
    std::string_view label;
    // For display only and not unique: U+030 and U+045 are both Ltf, so it cannot serve as a key.
    std::string_view shortName;
    double azimuth;
    double elevation;
    bool lfe;
};

// A channel of no known position: weight 1.0 whatever it is, and any
// number of them in one layout.
constexpr std::string_view unpositionedLabel = "-";
// Recognised by its address and not by its values: findLoudspeaker returns a pointer to this
// object, and roleOf and the duplicate check compare against it. A copy would pass for a
// loudspeaker straight ahead.
constexpr Loudspeaker unknownPosition{unpositionedLabel, unpositionedLabel, 0.0, 0.0, false};

// Every loudspeaker of the BS.2051 configurations, plus the wides and top
// sides of 9.1.6 (M+060, U+090, which BS.2051 has in 22.2). M+SC/M-SC stand at
// the screen edges, 5 to 25 degrees off centre; 15 is taken here.
constexpr Loudspeaker loudspeakers[] = {
    {"M+000", "C", 0.0, 0.0, false},       {"M+030", "L", 30.0, 0.0, false},
    {"M-030", "R", -30.0, 0.0, false},     {"M+060", "Lw", 60.0, 0.0, false},
    {"M-060", "Rw", -60.0, 0.0, false},    {"M+090", "Lss", 90.0, 0.0, false},
    {"M-090", "Rss", -90.0, 0.0, false},   {"M+110", "Ls", 110.0, 0.0, false},
    {"M-110", "Rs", -110.0, 0.0, false},   {"M+135", "Lrs", 135.0, 0.0, false},
    {"M-135", "Rrs", -135.0, 0.0, false},  {"M+180", "Cs", 180.0, 0.0, false},
    {"M+SC", "Lsc", 15.0, 0.0, false},     {"M-SC", "Rsc", -15.0, 0.0, false},
    {"U+000", "Ctf", 0.0, 30.0, false},    {"U+030", "Ltf", 30.0, 30.0, false},
    {"U-030", "Rtf", -30.0, 30.0, false},  {"U+045", "Ltf", 45.0, 30.0, false},
    {"U-045", "Rtf", -45.0, 30.0, false},  {"U+090", "Ltm", 90.0, 30.0, false},
    {"U-090", "Rtm", -90.0, 30.0, false},  {"U+110", "Ltr", 110.0, 30.0, false},
    {"U-110", "Rtr", -110.0, 30.0, false}, {"U+135", "Ltr", 135.0, 30.0, false},
    {"U-135", "Rtr", -135.0, 30.0, false}, {"U+180", "Ctr", 180.0, 30.0, false},
    {"UH+180", "Ctrh", 180.0, 45.0, false}, {"T+000", "Tc", 0.0, 90.0, false},
    {"B+000", "Cbf", 0.0, -30.0, false},   {"B+045", "Lbf", 45.0, -30.0, false},
    {"B-045", "Rbf", -45.0, -30.0, false}, {"LFE1", "LFE", 45.0, -30.0, true},
    {"LFE2", "LFE2", -45.0, -30.0, true},
};

// One channel order and the names it answers to. The labels are in the form fromLabels takes, so a
// label missing from the loudspeaker table would show only when the layout is asked for.
struct NamedLayout {
    std::array<std::string_view, 3> names;  // unused entries empty
    std::string_view labels;
};

// The channel orders documented in channel_layout.hpp: the BS.2051 systems
// in the order of their tables in BS.2051-3, the common names in WAVE
// channel-mask order.
constexpr NamedLayout namedLayouts[] = {
    {{"1.0", "mono"}, "M+000"},
    {{"0+2+0", "2.0", "stereo"}, "M+030,M-030"},
    {{"0+5+0", "5.1"}, "M+030,M-030,M+000,LFE1,M+110,M-110"},
    {{"2+5+0", "5.1.2"}, "M+030,M-030,M+000,LFE1,M+110,M-110,U+030,U-030"},
    {{"4+5+0", "5.1.4"}, "M+030,M-030,M+000,LFE1,M+110,M-110,U+030,U-030,U+110,U-110"},
    {{"4+5+1"}, "M+030,M-030,M+000,LFE1,M+110,M-110,U+030,U-030,U+110,U-110,B+000"},
    {{"3+7+0"}, "M+000,M+030,M-030,U+045,U-045,M+090,M-090,M+135,M-135,UH+180,LFE1,LFE2"},
    {{"4+9+0"}, "M+030,M-030,M+000,LFE1,M+090,M-090,M+135,M-135,U+045,U-045,U+135,U-135,M+SC,M-SC"},
    {{"9+10+3", "22.2"},
     "M+060,M-060,M+000,LFE1,M+135,M-135,M+030,M-030,M+180,LFE2,M+090,M-090,"
     "U+045,U-045,U+000,T+000,U+135,U-135,U+090,U-090,U+180,B+000,B+045,B-045"},
    {{"0+7+0"}, "M+030,M-030,M+000,LFE1,M+090,M-090,M+135,M-135"},
    {{"4+7+0"}, "M+030,M-030,M+000,LFE1,M+090,M-090,M+135,M-135,U+045,U-045,U+135,U-135"},
    {{"7.1"}, "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090"},
    {{"7.1.4"}, "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090,U+045,U-045,U+135,U-135"},
    {{"9.1.6"},
     "M+030,M-030,M+000,LFE1,M+135,M-135,M+090,M-090,U+045,U-045,U+135,U-135,M+060,M-060,U+090,U-090"},
};

// BS.1770-5: 1.41 for 60 <= |azimuth| <= 120 and |elevation| < 30 degrees,
// 1.0 elsewhere, LFE not measured. The side only makes the role readable.
Channel roleOf(const Loudspeaker& s) noexcept {
    // Must come before the position is looked at, as azimuth 0 and elevation 0 would otherwise
    // make this a Center.
    if (&s == &unknownPosition) {
        return Channel::UnitWeightA;
    }
    if (s.lfe) {
        return Channel::Unused;
    }
    const double azimuth = std::fabs(s.azimuth);
    // 180 degrees lies on neither side, so M+180 is neither left nor right and ends as Center.
    const bool left = s.azimuth > 0.0 && s.azimuth < 180.0;
    const bool right = s.azimuth < 0.0;
    // M+060 and M+110 fall inside and get a surround role. M+135 is too far back, and U+110 is out
    // because its elevation of 30 is not below 30.
    if (azimuth >= 60.0 && azimuth <= 120.0 && std::fabs(s.elevation) < 30.0) {
        return left ? Channel::LeftSurround : Channel::RightSurround;
    }
    return left ? Channel::Left : right ? Channel::Right : Channel::Center;
}

// Returns a pointer into the static table, or null for an unknown label. Each loudspeaker has one
// address, which fromLabels uses to find repeats.
const Loudspeaker* findLoudspeaker(std::string_view label) noexcept {
    if (label == unpositionedLabel) {
        return &unknownPosition;
    }
    for (const Loudspeaker& s : loudspeakers) {
        if (s.label == label) {
            return &s;
        }
    }
    return nullptr;
}

const NamedLayout* findLayout(std::string_view name) noexcept {
    for (const NamedLayout& layout : namedLayouts) {
        for (const std::string_view n : layout.names) {
            // Layouts with fewer than three names have empty entries, which an empty name would
            // otherwise match.
            if (!n.empty() && n == name) {
                return &layout;
            }
        }
    }
    return nullptr;
}

std::string acceptedLabels() {
    std::string out;
    for (const Loudspeaker& s : loudspeakers) {
        // The separator goes before each entry but the first, so nothing has to be cut off at the
        // end.
        out += out.empty() ? "" : ", ";
        out += s.label;
    }
    return out + "; - for a channel of no known position";
}

std::string acceptedNames() {
    std::string out;
    for (const NamedLayout& layout : namedLayouts) {
        for (const std::string_view n : layout.names) {
            if (!n.empty()) {
                out += out.empty() ? "" : ", ";
                out += n;
            }
        }
    }
    return out;
}

// Strips spaces and tabs only; line ends stay and make a label unknown. The result is a view into
// the caller's text and lives no longer than that.
std::string_view trimmed(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string hex(std::uint32_t mask) {
    // The longest text is 0x and eight digits with the closing zero, 11 characters, so 16 are
    // enough.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%X", static_cast<unsigned>(mask));
    return buffer;
}

// "18", "18 and 31", "18, 19 and 31".
std::string listOf(const std::vector<int>& bits) {
    std::string out;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (i > 0) {
            // With three bits, i = 1 gets a comma and i = 2, the last, gets the word: 18, 19 and
            // 31.
            out += i + 1 == bits.size() ? " and " : ", ";
        }
        out += std::to_string(bits[i]);
    }
    return out;
}

// WAVE_FORMAT_EXTENSIBLE speaker bits.
constexpr std::uint32_t speakerBackLeft = 0x10;
constexpr std::uint32_t speakerBackRight = 0x20;
constexpr std::uint32_t speakerSideLeft = 0x200;
constexpr std::uint32_t speakerSideRight = 0x400;
// Bits from this number up have no loudspeaker here and are refused by fromChannelMask.
constexpr int knownSpeakerBits = 18;  // SPEAKER_FRONT_LEFT (bit 0) to SPEAKER_TOP_BACK_RIGHT (bit 17)

// The loudspeaker of mask bit `bit`; `sevenOne` when the mask has a side and
// a back bit.
std::string_view labelOfBit(int bit, bool sevenOne) noexcept {
    // Side and back bits both mean the 110 degree surrounds when only one kind is present. With
    // both, the sides go to 90 and the backs to 135 degrees, so no label is given out twice. The
    // height channels follow the same choice, 30 and 110 degrees against 45 and 135.
    switch (bit) {
        case 0: return "M+030";
        case 1: return "M-030";
        case 2: return "M+000";
        case 3: return "LFE1";
        case 4: return sevenOne ? "M+135" : "M+110";
        case 5: return sevenOne ? "M-135" : "M-110";
        case 6: return "M+SC";
        case 7: return "M-SC";
        case 8: return "M+180";
        case 9: return sevenOne ? "M+090" : "M+110";
        case 10: return sevenOne ? "M-090" : "M-110";
        case 11: return "T+000";
        case 12: return sevenOne ? "U+045" : "U+030";
        case 13: return "U+000";
        case 14: return sevenOne ? "U-045" : "U-030";
        case 15: return sevenOne ? "U+135" : "U+110";
        case 16: return "U+180";
        // Stands for bit 17, the last one the caller's loop reaches.
        default: return sevenOne ? "U-135" : "U-110";
    }
}

}  // namespace

// Builds the lists channel by channel in the order of the text, so the first label belongs to
// channel 1. Spaces around labels are dropped and the layout's name becomes the cleaned list:
// "M+030, M-030" is named M+030,M-030.
ChannelLayout ChannelLayout::fromLabels(std::string_view labels) {
    // Blank text gets a message with an example; the loop below would report an empty item 1
    // instead.
    if (trimmed(labels).empty()) {
        throw std::invalid_argument("no loudspeaker labels given; expected a comma-separated list such as "
                                    "M+030,M-030,M+000,LFE1,M+110,M-110");
    }
    ChannelLayout layout;
    std::vector<const Loudspeaker*> seen;
    std::size_t start = 0;
    int item = 1;
    while (true) {
        const std::size_t comma = labels.find(',', start);
        const std::string_view label =
            trimmed(labels.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Catches doubled and trailing commas: in "M+030," the second pass starts at the end of
        // the text, finds nothing and reports item 2.
        if (label.empty()) {
            throw std::invalid_argument("empty loudspeaker label (item " + std::to_string(item) + ") in " +
                                        quoted(labels));
        }
        const Loudspeaker* s = findLoudspeaker(label);
        if (s == nullptr) {
            throw std::invalid_argument("unknown loudspeaker label " + quoted(label) + "; accepted: " +
                                        acceptedLabels());
        }
        for (const Loudspeaker* earlier : seen) {
            // A real loudspeaker may appear once, while unpositioned channels may repeat.
            // Comparing addresses is enough because both come from the same table.
            if (earlier == s && s != &unknownPosition) {
                throw std::invalid_argument("loudspeaker label " + quoted(label) + " appears twice in " +
                                            quoted(labels));
            }
        }
        seen.push_back(s);
        layout.roles_.push_back(roleOf(*s));
        layout.labels_.emplace_back(s->label);
        layout.shortNames_.emplace_back(s->shortName);
        layout.name_ += layout.name_.empty() ? "" : ",";
        layout.name_ += s->label;
        if (comma == std::string_view::npos) {
            break;
        }
        // Continues behind the comma. This may be the length of the text, which substr still
        // accepts as an empty rest.
        start = comma + 1;
        ++item;
    }
    if (layout.labels_ == std::vector<std::string>{"M+000"}) {
        layout.shortNames_ = {"M"};  // a programme of one channel at the centre is mono
    }
    return layout;
}

// The name must match exactly, without trimming; parse trims before it calls here.
ChannelLayout ChannelLayout::named(std::string_view name) {
    const NamedLayout* found = findLayout(name);
    if (found == nullptr) {
        throw std::invalid_argument("unknown channel layout " + quoted(name) + "; accepted: " + acceptedNames());
    }
    ChannelLayout layout = fromLabels(found->labels);
    // Replaces the label list that fromLabels set as the name, so messages show the name the
    // caller used.
    layout.name_ = std::string(name);
    return layout;
}

// A mask says which speakers are present, and the channels follow in order of rising bits. For
// 0x3F with 6 channels the bits 0 to 5 give M+030,M-030,M+000,LFE1,M+110,M-110. A mask of 0 never
// yields a layout: it fails the count, or the empty label list is refused.
ChannelLayout ChannelLayout::fromChannelMask(std::uint32_t mask, int channels) {
    std::vector<int> unknown;
    // Unknown bits are gathered first so that one message can name them together, and before the
    // count, which would include them.
    for (int bit = knownSpeakerBits; bit < 32; ++bit) {
        if ((mask >> bit) & 1u) {
            unknown.push_back(bit);
        }
    }
    if (!unknown.empty()) {
        throw std::invalid_argument("channel mask " + hex(mask) + ": " +
                                    (unknown.size() == 1 ? "bit " + listOf(unknown) + " is not a known speaker position"
                                                         : "bits " + listOf(unknown) +
                                                               " are not known speaker positions"));
    }
    const int positions = std::popcount(mask);
    if (positions != channels) {
        throw std::invalid_argument("channel mask " + hex(mask) + " names " + std::to_string(positions) +
                                    " speaker positions but there are " + std::to_string(channels) + " channels");
    }
    // One bit of each pair is enough. 0x63F has backs and sides, so bits 4 and 5 become
    // M+135,M-135 and bits 9 and 10 M+090,M-090; 0x60F has sides only, which become M+110,M-110.
    const bool sevenOne = (mask & (speakerSideLeft | speakerSideRight)) != 0 &&
                          (mask & (speakerBackLeft | speakerBackRight)) != 0;
    std::string labels;
    for (int bit = 0; bit < knownSpeakerBits; ++bit) {
        if ((mask >> bit) & 1u) {
            labels += labels.empty() ? "" : ",";
            labels += labelOfBit(bit, sevenOne);
        }
    }
    ChannelLayout layout = fromLabels(labels);
    layout.name_ = "channel mask " + hex(mask);
    return layout;
}

ChannelLayout ChannelLayout::unpositioned(int channels) {
    // Constructing a ChannelCount puts the number through that type's own check before it is used
    // as a loop bound.
    const int count = ChannelCount(channels).value();
    std::string labels;
    for (int c = 0; c < count; ++c) {
        // For 3 channels the text is -,-,- and fromLabels gives each the role UnitWeightA.
        labels += c == 0 ? "-" : ",-";
    }
    return fromLabels(labels);
}

// One channel that counts with double weight, as if it were played from two loudspeakers. It has
// the same label as mono and differs in role and name. No entry of namedLayouts has this name, so
// parse does not accept it.
ChannelLayout ChannelLayout::dualMono() {
    ChannelLayout layout;
    layout.name_ = "dual mono";
    layout.roles_ = {Channel::DoubleWeight};
    layout.labels_ = {"M+000"};
    layout.shortNames_ = {"M"};
    return layout;
}

// Layout names are tried first, then labels.
ChannelLayout ChannelLayout::parse(std::string_view text) {
    const std::string_view t = trimmed(text);
    if (findLayout(t) != nullptr) {
        return named(t);
    }
    // Text without a comma that is no single label was probably meant as a name, so the message
    // lists the names. A lone M+000 or - passes on to fromLabels, and so does a list with a bad
    // label, which is reported there by item.
    if (t.find(',') == std::string_view::npos && findLoudspeaker(t) == nullptr) {
        throw std::invalid_argument("unknown channel layout " + quoted(text) + ": neither a layout name (" +
                                    acceptedNames() + ") nor comma-separated loudspeaker labels such as " +
                                    "M+030,M-030,M+000,LFE1,M+110,M-110");
    }
    return fromLabels(t);
}

std::vector<int> ChannelLayout::unmeasuredChannels() const {
    return phonalis::unmeasuredChannels(roles_, labels_, channels());
}

// Numbers count from 1, as shown to people, unlike the index setChannel takes.
std::vector<int> ChannelLayout::unpositionedChannels() const {
    std::vector<int> channels;
    for (std::size_t c = 0; c < labels_.size(); ++c) {
        if (labels_[c] == unpositionedLabel) {
            channels.push_back(static_cast<int>(c) + 1);
        }
    }
    return channels;
}

void ChannelLayout::applyTo(Meter& meter) const {
    // The counts are compared before the first role is set, so a layout that does not fit leaves
    // the meter's roles untouched.
    if (meter.getChannels() != channels()) {
        throw std::invalid_argument("channel layout " + quoted(name_) + " has " + std::to_string(channels()) +
                                    " channels but the meter has " + std::to_string(meter.getChannels()));
    }
    for (std::size_t c = 0; c < roles_.size(); ++c) {
        meter.setChannel(static_cast<std::uint32_t>(c), roles_[c]);
    }
}

// Lists channels, counted from 1, that are left out without being LFE. Empty roles stand for the
// default ones of the given channel count; labels may be missing or shorter than the roles.
std::vector<int> unmeasuredChannels(const std::vector<Channel>& roles, const std::vector<std::string>& labels,
                                    int channels) {
    const std::vector<Channel> used = roles.empty() ? defaultChannelRoles(channels) : roles;
    std::vector<int> left;
    for (std::size_t c = 0; c < used.size(); ++c) {
        if (used[c] != Channel::Unused) {
            continue;
        }
        // The default roles are those of 5.1 from the first channel on.
        const bool defaultLfe = roles.empty() && c == 3;
        // The size test comes first, so a channel without a label counts as not labelled instead
        // of reading past the list.
        const bool labelledLfe = c < labels.size() && (labels[c] == "LFE1" || labels[c] == "LFE2");
        if (!defaultLfe && !labelledLfe) {
            left.push_back(static_cast<int>(c) + 1);
        }
    }
    return left;
}

// Unlike unmeasuredChannels this counts an LFE too: it is true as soon as one role is Unused.
bool leavesChannelOut(const std::vector<Channel>& roles, int channels) {
    const std::vector<Channel> used = roles.empty() ? defaultChannelRoles(channels) : roles;
    return std::find(used.begin(), used.end(), Channel::Unused) != used.end();
}

// Words a rising list of channel numbers and joins runs of three or more: 1, 2, 4, 5, 6 becomes
// "1, 2 and 4 to 6". An empty list gives an empty text.
std::string channelNumbers(const std::vector<int>& channels) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < channels.size();) {
        std::size_t j = i;
        // Moves j to the last number of the run that starts at i.
        while (j + 1 < channels.size() && channels[j + 1] == channels[j] + 1) {
            ++j;
        }
        // A run of two stays as single numbers, so 7, 8 reads "7 and 8". Only the first is written
        // then, and the next pass starts at the second.
        if (j >= i + 2) {
            parts.push_back(std::to_string(channels[i]) + " to " + std::to_string(channels[j]));
            i = j + 1;
        } else {
            parts.push_back(std::to_string(channels[i]));
            ++i;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Joined only after grouping, because the last separator depends on the number of parts
        // and not of channels.
        out += i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ";
        out += parts[i];
    }
    return out;
}

}  // namespace phonalis
