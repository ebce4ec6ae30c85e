#include "tags.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace phonalis::scan {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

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
    return std::pow(10.0, db / 20.0);
}

bool measurable(const ProgrammeResult& r) { return !r.tooShort && std::isfinite(r.integratedLufs); }

TagLib::String text(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

void setXiph(TagLib::Ogg::XiphComment* comment, const Fields& fields) {
    if (comment == nullptr) {
        throw std::runtime_error("its comments cannot be read");
    }
    for (const auto& [key, value] : fields) {
        comment->addField(text(key), text(value), true);
    }
}

// TXXX frames, one per tag, replacing any of the same description (in any case).
void setId3(TagLib::ID3v2::Tag* tag, const Fields& fields) {
    if (tag == nullptr) {
        throw std::runtime_error("its ID3v2 tag cannot be read");
    }
    for (const auto& [key, value] : fields) {
        std::vector<TagLib::ID3v2::Frame*> old;
        for (TagLib::ID3v2::Frame* frame : tag->frameList("TXXX")) {
            auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
            if (user != nullptr && user->description().upper() == text(key).upper()) {
                old.push_back(frame);
            }
        }
        for (TagLib::ID3v2::Frame* frame : old) {
            tag->removeFrame(frame, true);
        }
        tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(text(key), TagLib::StringList(text(value)),
                                                                     TagLib::String::UTF8));
    }
}

template <typename File>
void saved(File& file) {
    if (!file.save()) {
        throw std::runtime_error("saving the tags failed");
    }
}

template <typename File>
void opened(const File& file) {
    if (!file.isValid()) {
        throw std::runtime_error("the tagging library cannot read it");
    }
    if (file.readOnly()) {
        throw std::runtime_error("it cannot be written to");
    }
}

void write(const std::string& path, int format, const Fields& fields) {
    if (access(path.c_str(), W_OK) != 0) {
        throw std::runtime_error(std::string("cannot write to it: ") + std::strerror(errno));
    }
    const int major = format & SF_FORMAT_TYPEMASK;
    const int subtype = format & SF_FORMAT_SUBMASK;
    const char* name = path.c_str();
    if (major == SF_FORMAT_FLAC) {
        TagLib::FLAC::File file(name);
        opened(file);
        setXiph(file.xiphComment(true), fields);
        saved(file);
    } else if (major == SF_FORMAT_OGG && subtype == SF_FORMAT_VORBIS) {
        TagLib::Ogg::Vorbis::File file(name);
        opened(file);
        setXiph(file.tag(), fields);
        saved(file);
    } else if (major == SF_FORMAT_OGG && subtype == SF_FORMAT_OPUS) {
        TagLib::Ogg::Opus::File file(name);
        opened(file);
        setXiph(file.tag(), fields);
        saved(file);
    } else if (major == SF_FORMAT_MPEG) {
        TagLib::MPEG::File file(name);
        opened(file);
        setId3(file.ID3v2Tag(true), fields);
        if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone)) {
            throw std::runtime_error("saving the tags failed");
        }
    } else if (major == SF_FORMAT_WAV) {
        TagLib::RIFF::WAV::File file(name);
        opened(file);
        setId3(file.ID3v2Tag(), fields);
        saved(file);
    } else if (major == SF_FORMAT_AIFF) {
        TagLib::RIFF::AIFF::File file(name);
        opened(file);
        setId3(file.tag(), fields);
        saved(file);
    } else {
        throw std::runtime_error("tags cannot be written to this format (FLAC, Ogg Vorbis, Opus, MP3, WAV and "
                                 "AIFF can be tagged)");
    }
}

}  // namespace

void addTagOptions(CLI::App& app, TagOptions& o) {
    auto* tag = app.add_flag("--tag", o.tag,
                 "Write ReplayGain 2.0 tags (track and album gain against -18 LUFS, true peak) to each file, "
                 "R128_TRACK_GAIN / R128_ALBUM_GAIN to Opus files; the audio is left as it is")
                    ->excludes("--merge");
    app.add_flag("--dry-run", o.dryRun, "With --tag: show the tags that would be written and write nothing")
        ->needs(tag);
}

int q78(double gainDb) {
    const double q = std::round(256.0 * gainDb);
    return static_cast<int>(std::clamp(q, -32768.0, 32767.0));
}

Fields loudnessTags(int format, const ProgrammeResult& track, const ProgrammeResult* album) {
    Fields fields;
    if (!measurable(track)) {
        return fields;
    }
    const bool albumTags = album != nullptr && measurable(*album);
    if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) {
        fields.emplace_back("R128_TRACK_GAIN", std::to_string(q78(r128Reference - track.integratedLufs)));
        if (albumTags) {
            fields.emplace_back("R128_ALBUM_GAIN", std::to_string(q78(r128Reference - album->integratedLufs)));
        }
        return fields;
    }
    fields.emplace_back("REPLAYGAIN_TRACK_GAIN", fixed(replayGainReference - track.integratedLufs, 2) + " dB");
    fields.emplace_back("REPLAYGAIN_TRACK_PEAK", fixed(linearPeak(track), 6));
    if (albumTags) {
        fields.emplace_back("REPLAYGAIN_ALBUM_GAIN", fixed(replayGainReference - album->integratedLufs, 2) + " dB");
        fields.emplace_back("REPLAYGAIN_ALBUM_PEAK", fixed(linearPeak(*album), 6));
    }
    return fields;
}

void writeLoudnessTags(const TagOptions& options, std::vector<FileResult>& results, const AlbumResult* album) {
    for (FileResult& file : results) {
        if (!file.ok() || file.path == "-") {
            continue;
        }
        FileTags& tags = file.tags.emplace();
        try {
            const int format = AudioReader(file.path).sndfileFormat();
            tags.fields = loudnessTags(format, file.loudness, album != nullptr ? &album->loudness : nullptr);
            if (tags.fields.empty()) {
                tags.error = "nothing to tag: silence or under 400 ms";
            } else if (!options.dryRun) {
                write(file.path, format, tags.fields);
                tags.written = true;
            }
        } catch (const std::exception& e) {
            tags.error = e.what();
        }
    }
}

}  // namespace phonalis::scan
