/*
 * Turns loudspeaker labels into the two forms in which a copy can carry its layout, and stores one
 * of them in a FLAC file. The mask and the libsndfile map both go through the same label table, so
 * they agree on which position a channel has. An unknown label is not an error: it leaves no trace
 * in the mask and an invalid entry in the map.
 */
#include "delivery/copy_layout.hpp"

#include <sndfile.h>

#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace phonalis::detail {

namespace {

constexpr int noBit = -1;

// The mask bit of a BS.2051 label, as ChannelLayout::fromChannelMask reads
// the bits (both readings of the surround and top bits), or noBit.
int maskBitOf(std::string_view label) {
    // Labels must match exactly. Several share a bit, so a layout with both M+110 and M+135 sets
    // bit 4 only once and has fewer bits than channels.
    static constexpr std::pair<std::string_view, int> bits[] = {
        {"M+030", 0},  {"M-030", 1},  {"M+000", 2},  {"LFE1", 3},   {"M+110", 4},  {"M-110", 5},
        {"M+135", 4},  {"M-135", 5},  {"M+SC", 6},   {"M-SC", 7},   {"M+180", 8},  {"M+090", 9},
        {"M-090", 10}, {"T+000", 11}, {"U+030", 12}, {"U+045", 12}, {"U+000", 13}, {"U-030", 14},
        {"U-045", 14}, {"U+110", 15}, {"U+135", 15}, {"U+180", 16}, {"U-110", 17}, {"U-135", 17},
    };
    for (const auto& [name, bit] : bits) {
        if (name == label) {
            return bit;
        }
    }
    return noBit;
}

// libsndfile's channel map entry of each mask bit (the names its WAVE
// writer takes for the front three).
constexpr int mapOfBit[] = {
    SF_CHANNEL_MAP_LEFT,            SF_CHANNEL_MAP_RIGHT,                 SF_CHANNEL_MAP_CENTER,
    SF_CHANNEL_MAP_LFE,             SF_CHANNEL_MAP_REAR_LEFT,             SF_CHANNEL_MAP_REAR_RIGHT,
    SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, SF_CHANNEL_MAP_REAR_CENTER,
    SF_CHANNEL_MAP_SIDE_LEFT,       SF_CHANNEL_MAP_SIDE_RIGHT,            SF_CHANNEL_MAP_TOP_CENTER,
    SF_CHANNEL_MAP_TOP_FRONT_LEFT,  SF_CHANNEL_MAP_TOP_FRONT_CENTER,      SF_CHANNEL_MAP_TOP_FRONT_RIGHT,
    SF_CHANNEL_MAP_TOP_REAR_LEFT,   SF_CHANNEL_MAP_TOP_REAR_CENTER,       SF_CHANNEL_MAP_TOP_REAR_RIGHT,
};

}  // namespace

std::uint32_t channelMaskOf(const ChannelLayout& layout) {
    std::uint32_t mask = 0;
    // M+030, M-030, M+000, LFE1, M+110 and M-110 set bits 0 to 5, giving 0x3F. The mask does not
    // record the order of the channels.
    for (const std::string& label : layout.labels()) {
        if (const int bit = maskBitOf(label); bit != noBit) {
            mask |= std::uint32_t{1} << bit;
        }
    }
    return mask;
}

std::vector<int> channelMapOf(const ChannelLayout& layout) {
    std::vector<int> map;
    for (const std::string& label : layout.labels()) {
        const int bit = maskBitOf(label);
        // Unlike the mask, the map keeps the channel order and one entry per channel. Bits run
        // from 0 to 17 and index the 18 entries of mapOfBit, so a new bit in the label table needs
        // an entry there too.
        map.push_back(bit == noBit ? SF_CHANNEL_MAP_INVALID : mapOfBit[bit]);
    }
    return map;
}

void writeFlacChannelMask(const std::string& path, std::uint32_t mask) {
    TagLib::FLAC::File file(path.c_str());
    if (!file.isValid() || file.readOnly()) {
        throw std::runtime_error("its channel mask cannot be written to the FLAC copy");
    }
    char value[16];
    std::snprintf(value, sizeof value, "0x%04X", static_cast<unsigned>(mask));
    // The first true creates the comment block when the file has none, so the pointer can be used
    // directly. Nothing reaches the file before save().
    file.xiphComment(true)->addField("WAVEFORMATEXTENSIBLE_CHANNEL_MASK", value, true);
    if (!file.save()) {
        throw std::runtime_error("writing the channel mask to the FLAC copy failed");
    }
}

}  // namespace phonalis::detail
