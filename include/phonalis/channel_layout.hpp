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
// a common short name ("L", "Rs", "Ltf", "LFE", ...) and the role to give it
// with Meter::setChannel.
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
// Named layouts and their channel orders. Where WAV files carry a
// configuration with a WAVE_FORMAT_EXTENSIBLE channel mask, the order is that
// of the mask bits (FL FR FC LFE BL BR FLC FRC BC SL SR TC TFL TFC TFR TBL TBC
// TBR), so a 7.1 file has its back pair before its side pair; loudspeakers
// without a mask bit (wides, top sides, bottom, a second LFE) follow. 22.2
// keeps the channel order its files use, which is the order BS.2051 lists.
// The BS.2051 name and the common name of one configuration give the same
// layout. For another order, list the labels (fromLabels).
//
//   "1.0", "mono"              M+000
//   "0+2+0", "2.0", "stereo"   M+030 M-030
//   "0+5+0", "5.1"             M+030 M-030 M+000 LFE1 M+110 M-110
//   "2+5+0", "5.1.2"           M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030
//   "4+5+0", "5.1.4"           M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030 U+110 U-110
//   "4+5+1"                    M+030 M-030 M+000 LFE1 M+110 M-110 U+030 U-030 U+110 U-110 B+000
//   "3+7+0"                    M+030 M-030 M+000 LFE1 M+135 M-135 M+090 M-090 U+045 U-045 UH+180 LFE2
//   "4+9+0"                    M+030 M-030 M+000 LFE1 M+135 M-135 M+SC M-SC M+090 M-090
//                              U+045 U-045 U+135 U-135
//   "9+10+3", "22.2"           M+060 M-060 M+000 LFE1 M+135 M-135 M+030 M-030 M+180 LFE2 M+090 M-090
//                              U+045 U-045 U+000 T+000 U+135 U-135 U+090 U-090 U+180 B+000 B+045 B-045
//   "0+7+0", "7.1"             M+030 M-030 M+000 LFE1 M+135 M-135 M+090 M-090
//   "4+7+0", "7.1.4"           M+030 M-030 M+000 LFE1 M+135 M-135 M+090 M-090 U+045 U-045 U+135 U-135
//   "9.1.6"                    M+030 M-030 M+000 LFE1 M+135 M-135 M+090 M-090 U+045 U-045 U+135 U-135
//                              M+060 M-060 U+090 U-090
//
// Every failure is std::invalid_argument naming the name, the label or the
// mask bits at fault.
class PHONALIS_API ChannelLayout {
public:
    // A layout by its BS.2051 name ("0+5+0") or common name ("5.1"), as listed
    // above.
    static ChannelLayout named(std::string_view name);

    // A layout from comma-separated BS.2051 labels, one per channel in
    // channel order, e.g. "M+030,M-030,M+000,LFE1,M+110,M-110". Spaces around
    // a label are ignored; a label may appear once.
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

}  // namespace phonalis
