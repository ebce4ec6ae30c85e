// The values of the loudness tags: ReplayGain 2.0 texts, R128 Q7.8 integers
// and their MP4 atom names.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "phonalis/energy.hpp"
#include "phonalis/tags.hpp"

namespace phonalis {

namespace {

// Fixed-point text with `decimals` places, the same in every locale; never "-0.00".
std::string fixed(double value, int decimals) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals);
    std::string s(text, end);
    if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) {
        s.erase(0, 1);
    }
    return s;
}

// The peak of the tags: the true peak where it was measured, else the sample peak, linear.
double linearPeak(const ProgrammeResult& r) {
    const double db = std::isnan(r.truePeakDbtp) ? r.samplePeakDbfs : r.truePeakDbtp;
    return dbToAmplitude(db);
}

bool measurable(const ProgrammeResult& r) { return !r.tooShort && std::isfinite(r.integratedLufs); }

// ReplayGain in MP4 and M4A files: iTunes freeform atoms of the mean
// "com.apple.iTunes", named in lower case.
constexpr const char* mp4FreeformPrefix = "----:com.apple.iTunes:";

TagFields mp4Fields(const TagFields& replayGain) {
    TagFields fields;
    for (const auto& [key, value] : replayGain) {
        std::string name = key;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        fields.emplace_back(mp4FreeformPrefix + name, value);
    }
    return fields;
}

}  // namespace

std::string_view tagFormatName(TagFormat format) {
    switch (format) {
        case TagFormat::Flac: return "FLAC";
        case TagFormat::OggVorbis: return "Ogg Vorbis";
        case TagFormat::Opus: return "Opus";
        case TagFormat::Mp3: return "MP3";
        case TagFormat::Wav: return "WAV";
        case TagFormat::Aiff: return "AIFF";
        case TagFormat::Mp4: return "MP4";
        case TagFormat::None: break;
    }
    return "none";
}

int q78(double gainDb) {
    const double q = std::round(256.0 * gainDb);
    return static_cast<int>(std::clamp(q, -32768.0, 32767.0));
}

TagFields loudnessTags(TagFormat format, const ProgrammeResult& track, const ProgrammeResult* album) {
    TagFields fields;
    if (!measurable(track)) {
        return fields;
    }
    const bool albumTags = album != nullptr && measurable(*album);
    if (format == TagFormat::Opus) {
        fields.emplace_back("R128_TRACK_GAIN", std::to_string(q78(r128ReferenceLufs - track.integratedLufs)));
        if (albumTags) {
            fields.emplace_back("R128_ALBUM_GAIN", std::to_string(q78(r128ReferenceLufs - album->integratedLufs)));
        }
        return fields;
    }
    fields.emplace_back("REPLAYGAIN_TRACK_GAIN", fixed(replayGainReferenceLufs - track.integratedLufs, 2) + " dB");
    fields.emplace_back("REPLAYGAIN_TRACK_PEAK", fixed(linearPeak(track), 6));
    if (albumTags) {
        fields.emplace_back("REPLAYGAIN_ALBUM_GAIN", fixed(replayGainReferenceLufs - album->integratedLufs, 2) + " dB");
        fields.emplace_back("REPLAYGAIN_ALBUM_PEAK", fixed(linearPeak(*album), 6));
    }
    return format == TagFormat::Mp4 ? mp4Fields(fields) : fields;
}

}  // namespace phonalis
