#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "phonalis/export.hpp"
#include "phonalis/meter.hpp"
#include "phonalis/types.hpp"

namespace phonalis {

// The loudspeaker layout of a programme: for every channel, in channel order,
// its ITU-R BS.2051 loudspeaker label ("M+030", "M-110", "U+045", "LFE1", ...),
// a common short name ("L", "Rs", "Ltf", "LFE", ...; "M" for mono, M+000
// alone) and the role to give it with Meter::setChannel.
//
// Weights follow ITU-R BS.1770-5: a channel weighs 1.41 when its loudspeaker
// lies at 60 <= |azimuth| <= 120 degrees and |elevation| < 30 degrees
// (M+060, M+090, M+110 and their mirror images), 1.0 everywhere else (M+000,
// M+030, M+135, M+180, M+SC and every U, UH, T and B loudspeaker, whose
// elevation is 30 degrees or more, or -30), and LFE channels are not measured.
// Every layout is built from labels, and every label's weight from the
// nominal azimuth and elevation of that loudspeaker in BS.2051; positive
// azimuths are on the left.
//
// A role carries nothing but its weight in this library. The roles chosen are
// the readable ones: weight 1.41 -> Channel::LeftSurround / RightSurround,
// weight 1.0 -> Channel::Left / Right / Center (by the side the loudspeaker
// is on; Center for azimuth 0 and 180), LFE -> Channel::Unused, dual mono ->
// Channel::DoubleWeight (weight 2.0).
//
// A channel of no known position (a file whose container defines no order
// for its channel count, say) has the label "-" and the short name "-": it
// is measured at weight 1.0 (Channel::UnitWeightA), never taken for an LFE or
// a surround.
//
// Named layouts and their channel orders. The BS.2051 names ("0+5+0", ...,
// systems A to J) give the channels in the order in which BS.2051-3 lists
// them in the table of that system (Tables 3 to 12). The common names give
// the order that WAV files carry with a WAVE_FORMAT_EXTENSIBLE channel mask,
// that of the mask bits (FL FR FC LFE BL BR FLC FRC BC SL SR TC TFL TFC TFR
// TBL TBC TBR), so a 7.1 file has its back pair before its side pair;
// loudspeakers without a mask bit (wides, top sides) follow. Where both
// orders agree (stereo, 5.1, 5.1.2, 5.1.4, 22.2) the two names give the same
// layout; "7.1" and "0+7+0", "7.1.4" and "4+7+0" hold the same loudspeakers
// in different orders. For another order, list the labels (fromLabels).
//
//   BS.2051-3 systems, in the order of their tables:
//   "0+2+0" (A, Table 3)       M+030 M-030
//   "0+5+0" (B, Table 4)       M+030 M-030 M+000 LFE1 M+110 M-110
//   "2+5+0" (C, Table 5)       M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030
//   "4+5+0" (D, Table 6)       M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030 U+110 U-110
//   "4+5+1" (E, Table 7)       M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030 U+110 U-110 B+000
//   "3+7+0" (F, Table 8)       M+000 M+030 M-030 U+045 U-045 M+090 M-090 M+135 M-135 UH+180 LFE1 LFE2
//   "4+9+0" (G, Table 9)       M+030 M-030 M+000 LFE1 M+090 M-090 M+135 M-135 U+045 U-045 U+135 U-135
//                              M+SC M-SC
//   "9+10+3" (H, Table 10)     M+060 M-060 M+000 LFE1 M+135 M-135 M+030 M-030 M+180 LFE2 M+090 M-090
//                              U+045 U-045 U+000 T+000 U+135 U-135 U+090 U-090 U+180 B+000 B+045 B-045
//   "0+7+0" (I, Table 11)      M+030 M-030 M+000 LFE1 M+090 M-090 M+135 M-135
//   "4+7+0" (J, Table 12)      M+030 M-030 M+000 LFE1 M+090 M-090 M+135 M-135 U+045 U-045 U+135 U-135
//
//   Common names, in WAVE channel-mask order:
//   "1.0", "mono"              M+000
//   "2.0", "stereo"            M+030 M-030
//   "5.1"                      M+030 M-030 M+000 LFE1 M+110 M-110
//   "5.1.2"                    M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030
//   "5.1.4"                    M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030 U+110 U-110
//   "7.1"                      M+030 M-030 M+000 LFE1 M+135 M-135 M+090 M-090
//   "7.1.4"                    M+030 M-030 M+000 LFE1 M+135 M-135 M+090 M-090 U+045 U-045 U+135 U-135
//   "9.1.6"                    M+030 M-030 M+000 LFE1 M+135 M-135 M+090 M-090 U+045 U-045 U+135 U-135
//                              M+060 M-060 U+090 U-090
//   "22.2"                     as "9+10+3" (the order its files use)
//
// Every failure is std::invalid_argument naming the name, the label or the
// mask bits at fault.
class PHONALIS_API ChannelLayout {
public:
    // A layout by its BS.2051 name ("0+5+0") or common name ("5.1"), as listed
    // above.
    static ChannelLayout named(std::string_view name);

    // A layout from comma-separated BS.2051 labels, one per channel in
    // channel order, e.g. "M+030,M-030,M+000,LFE1,M+110,M-110", and "-" for
    // a channel of no known position. Spaces around a label are ignored; a
    // label other than "-" may appear once.
    static ChannelLayout fromLabels(std::string_view labels);

    // A layout from a WAVE_FORMAT_EXTENSIBLE channel mask: one channel per set
    // bit, in bit order (bit 0 FL, 1 FR, 2 FC, 3 LFE, 4 BL, 5 BR, 6 FLC, 7 FRC,
    // 8 BC, 9 SL, 10 SR, 11 TC, 12 TFL, 13 TFC, 14 TFR, 15 TBL, 16 TBC,
    // 17 TBR). With both a side (SL/SR) and a back (BL/BR) bit the mask is
    // read as 7.1: sides M+090/M-090 (1.41), backs M+135/M-135 (1.0), tops
    // U+045/U-045 and U+135/U-135. Otherwise the one surround pair it has,
    // side or back, is the 5.1 pair M+110/M-110 (1.41), and the tops are
    // U+030/U-030 and U+110/U-110. FLC/FRC are M+SC/M-SC, BC M+180, TC T+000,
    // TFC U+000, TBC U+180, LFE LFE1. The mask must name exactly `channels`
    // positions and no bit above 17.
    static ChannelLayout fromChannelMask(std::uint32_t mask, int channels);

    // `channels` channels (1 to 64) of no known position, every one at
    // weight 1.0: what is measured when nothing says what the channels are.
    // Its name is its labels, "-,-,...".
    static ChannelLayout unpositioned(int channels);

    // One mono channel heard on two loudspeakers (M+030 and M-030) at equal
    // level: weight 2.0, reading 10 log10(2), about 3.01 LU, above the same
    // channel measured as plain mono. Label "M+000", short name "M".
    static ChannelLayout dualMono();

    // What a front end's layout option takes: a layout name if `text` is one,
    // otherwise a comma-separated list of labels.
    static ChannelLayout parse(std::string_view text);

    int channels() const noexcept { return static_cast<int>(roles_.size()); }
    const std::vector<Channel>& roles() const noexcept { return roles_; }
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const std::vector<std::string>& shortNames() const noexcept { return shortNames_; }
    // How the layout was given: the name, the labels joined by commas,
    // "channel mask 0x63F" or "dual mono".
    const std::string& name() const noexcept { return name_; }

    // The channels, numbered from 1, that the layout leaves out of the
    // loudness other than its LFE channels (phonalis::unmeasuredChannels);
    // always empty for a layout built from names, labels or a mask.
    std::vector<int> unmeasuredChannels() const;
    // The channels, numbered from 1, of no known position ("-").
    std::vector<int> unpositionedChannels() const;

    // Sets the role of every channel of `meter`. Throws std::invalid_argument,
    // before changing anything, when the meter's channel count differs.
    void applyTo(Meter& meter) const;

private:
    ChannelLayout() = default;

    std::string name_;
    std::vector<Channel> roles_;
    std::vector<std::string> labels_;
    std::vector<std::string> shortNames_;
};

// The channels, numbered from 1, that `roles` leave out of the loudness
// other than LFE channels: every channel whose role is Channel::Unused, unless
// `labels` (BS.2051 labels, one per channel, or empty when there are none)
// names it LFE1 or LFE2. Empty roles stand for the meter's default roles for
// `channels` (defaultChannelRoles), whose fourth channel of six or more is
// their LFE: what they leave out is every channel after the sixth. This is
// what a front end reports as "unmeasured_channels".
PHONALIS_API std::vector<int> unmeasuredChannels(const std::vector<Channel>& roles,
                                                 const std::vector<std::string>& labels, int channels);

// Whether `roles` (empty: the meter's defaults for `channels`) leave any
// channel out of the loudness, an LFE included: its samples never reach a
// K-weighting filter, so a NaN there does not show in the filter states.
PHONALIS_API bool leavesChannelOut(const std::vector<Channel>& roles, int channels);

// Channel numbers as words: "7", "7 and 8", "3, 5 and 9", "7 to 24" (a run
// of three or more), "1, 2 and 7 to 9"; empty for none.
PHONALIS_API std::string channelNumbers(const std::vector<int>& channels);

}  // namespace phonalis
