/*
 * Maps a libsndfile format to the kind of tag its container takes, then writes name and value
 * pairs into that tag through TagLib and reads them back. Writing opens the file, edits the tag in
 * memory with the setter for its tag system (Xiph comment, ID3v2 TXXX frames or MP4 items) and
 * reaches the disk only on save. Checking opens the file afresh and shares no state with the
 * writer, so it sees what was really stored. Failures surface as exceptions whose text is a
 * reason.
 */
#include "delivery/tag_containers.hpp"

#include <sndfile.h>

#include <taglib/aifffile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace phonalis::detail {

namespace {

// TagLib takes a plain std::string as Latin-1 unless told otherwise, so without the explicit
// encoding any non-ASCII name or value would be garbled. The readers below convert back with
// to8Bit(true), which gives UTF-8 again.
TagLib::String text(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

void setXiph(TagLib::Ogg::XiphComment* comment, const TagFields& fields) {
    if (comment == nullptr) {
        throw std::runtime_error("its comments cannot be read");
    }
    for (const auto& [key, value] : fields) {
        // The last argument makes addField drop the values already held under that name, so should
        // a name occur twice in `fields`, the later value wins.
        comment->addField(text(key), text(value), true);
    }
}

// TXXX frames, one per tag, replacing any of the same description (in any case).
void setId3(TagLib::ID3v2::Tag* tag, const TagFields& fields) {
    if (tag == nullptr) {
        throw std::runtime_error("its ID3v2 tag cannot be read");
    }
    for (const auto& [key, value] : fields) {
        // Matching frames are gathered first and removed afterwards, because removeFrame changes
        // the very list this loop walks.
        std::vector<TagLib::ID3v2::Frame*> old;
        for (TagLib::ID3v2::Frame* frame : tag->frameList("TXXX")) {
            auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
            if (user != nullptr && user->description().upper() == text(key).upper()) {
                old.push_back(frame);
            }
        }
        for (TagLib::ID3v2::Frame* frame : old) {
            // The second argument also deletes the frame, so the pointers in `old` must not be
            // used after this loop.
            tag->removeFrame(frame, true);
        }
        // The tag takes ownership of the new frame and frees it, hence the bare `new`.
        tag->addFrame(new TagLib::ID3v2::UserTextIdentificationFrame(text(key), TagLib::StringList(text(value)),
                                                                     TagLib::String::UTF8));
    }
}

// TagLib reports a failed save by returning false; this turns it into an exception so that no
// caller can go on as if the tags were stored.
template <typename File>
void saved(File& file) {
    if (!file.save()) {
        throw std::runtime_error("saving the tags failed");
    }
}

// Call this before touching any tag. TagLib's constructors do not throw on an unreadable file, and
// a file that cannot be opened for writing is opened read-only instead, so both states have to be
// asked for.
template <typename File>
void opened(const File& file) {
    if (!file.isValid()) {
        throw std::runtime_error("the tagging library cannot read it");
    }
    if (file.readOnly()) {
        throw std::runtime_error("it cannot be written to");
    }
}

// R128 gains and ReplayGain comments do not go together (RFC 7845, section
// 5.2.1): an Opus file keeps none of the latter.
void setOpus(TagLib::Ogg::XiphComment* comment, const TagFields& fields) {
    // This also rejects a null comment, which the rest of the function relies on. Since the
    // removal comes after the writing, a REPLAYGAIN_ name passed in `fields` would be removed as
    // well.
    setXiph(comment, fields);
    // The keys are copied out because removeFields alters the map being walked.
    std::vector<TagLib::String> replayGain;
    for (const auto& [key, values] : comment->fieldListMap()) {
        if (key.upper().startsWith("REPLAYGAIN_")) {
            replayGain.push_back(key);
        }
    }
    for (const TagLib::String& key : replayGain) {
        comment->removeFields(key);
    }
}

// One freeform item per tag, replacing any of the same name in any case.
void setMp4(TagLib::MP4::Tag* tag, const TagFields& fields) {
    if (tag == nullptr) {
        throw std::runtime_error("its MP4 tag cannot be read");
    }
    for (const auto& [key, value] : fields) {
        // setItem replaces only an item of exactly the same name. One spelled in another case
        // would stay beside the new one, and mp4Values would then return two values and fail the
        // check.
        std::vector<TagLib::String> old;
        for (const auto& [name, item] : tag->itemMap()) {
            if (name.upper() == text(key).upper()) {
                old.push_back(name);
            }
        }
        for (const TagLib::String& name : old) {
            tag->removeItem(name);
        }
        tag->setItem(text(key), TagLib::MP4::Item(TagLib::StringList(text(value))));
    }
}

// Gathers the values of every item whose name matches in any case, so a leftover duplicate shows
// up as an extra value. A missing tag gives an empty list, which the caller sees as a mismatch.
std::vector<std::string> mp4Values(TagLib::MP4::Tag* tag, const std::string& key) {
    std::vector<std::string> values;
    if (tag == nullptr) {
        return values;
    }
    for (const auto& [name, item] : tag->itemMap()) {
        if (name.upper() == text(key).upper()) {
            for (const TagLib::String& v : item.toStringList()) {
                values.push_back(v.to8Bit(true));
            }
        }
    }
    return values;
}

// The values of `key` in a Xiph comment or as TXXX frames of an ID3v2 tag.
std::vector<std::string> xiphValues(TagLib::Ogg::XiphComment* comment, const std::string& key) {
    std::vector<std::string> values;
    if (comment != nullptr && comment->contains(text(key))) {
        for (const TagLib::String& v : comment->fieldListMap()[text(key)]) {
            values.push_back(v.to8Bit(true));
        }
    }
    return values;
}

// Values from all matching frames go into one list: two frames described alike, each holding
// "-3.20 dB", give two entries where checkTagFields accepts one.
std::vector<std::string> id3Values(TagLib::ID3v2::Tag* tag, const std::string& key) {
    std::vector<std::string> values;
    if (tag == nullptr) {
        return values;
    }
    for (TagLib::ID3v2::Frame* frame : tag->frameList("TXXX")) {
        auto* user = dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame);
        if (user != nullptr && user->description().upper() == text(key).upper()) {
            const TagLib::StringList list = user->fieldList();  // the description, then the values
            for (auto v = list.begin(); v != list.end(); ++v) {
                if (v != list.begin()) {
                    values.push_back(v->to8Bit(true));
                }
            }
        }
    }
    return values;
}

}  // namespace

// A libsndfile format packs container, encoding and byte order into one int, and the masks drop
// the byte order. WAV with 16-bit PCM is 0x010002: major 0x010000, subtype 0x0002. Only Ogg needs
// the subtype, as its codecs differ in tagging; FLAC inside Ogg gives None. Mp4 is never returned
// here, so callers must choose it themselves.
TagFormat tagFormatOf(int sndfileFormat) {
    const int major = sndfileFormat & SF_FORMAT_TYPEMASK;
    const int subtype = sndfileFormat & SF_FORMAT_SUBMASK;
    switch (major) {
        case SF_FORMAT_FLAC: return TagFormat::Flac;
        case SF_FORMAT_OGG:
            return subtype == SF_FORMAT_VORBIS ? TagFormat::OggVorbis
                   : subtype == SF_FORMAT_OPUS ? TagFormat::Opus
                                               : TagFormat::None;
        case SF_FORMAT_MPEG: return TagFormat::Mp3;
        // WAVE_FORMAT_EXTENSIBLE files are RIFF WAVE files like any other.
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return TagFormat::Wav;
        case SF_FORMAT_AIFF: return TagFormat::Aiff;
        default: return TagFormat::None;
    }
}

void writeTagFields(const std::string& path, TagFormat format, const TagFields& fields) {
    const char* name = path.c_str();
    switch (format) {
        case TagFormat::Flac: {
            TagLib::FLAC::File file(name);
            opened(file);
            // Passing true creates the comment if the file has none, as it does for the ID3v2 tag
            // of an MP3.
            setXiph(file.xiphComment(true), fields);
            saved(file);
            return;
        }
        case TagFormat::OggVorbis: {
            TagLib::Ogg::Vorbis::File file(name);
            opened(file);
            setXiph(file.tag(), fields);
            saved(file);
            return;
        }
        case TagFormat::Opus: {
            TagLib::Ogg::Opus::File file(name);
            opened(file);
            setOpus(file.tag(), fields);
            saved(file);
            return;
        }
        case TagFormat::Mp3: {
            TagLib::MPEG::File file(name);
            opened(file);
            setId3(file.ID3v2Tag(true), fields);
            // Saves the ID3v2 tag alone, and StripNone leaves any ID3v1 or APE tag in the file as
            // it was. The arguments are why `saved` is not used here.
            if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone)) {
                throw std::runtime_error("saving the tags failed");
            }
            return;
        }
        case TagFormat::Wav: {
            TagLib::RIFF::WAV::File file(name);
            opened(file);
            setId3(file.ID3v2Tag(), fields);
            saved(file);
            return;
        }
        case TagFormat::Aiff: {
            TagLib::RIFF::AIFF::File file(name);
            opened(file);
            setId3(file.tag(), fields);
            saved(file);
            return;
        }
        case TagFormat::Mp4: {
            TagLib::MP4::File file(name);
            opened(file);
            setMp4(file.tag(), fields);
            saved(file);
            return;
        }
        case TagFormat::None: break;
    }
    // Reached only with a format that takes no tags, which is a caller's mistake and so a
    // logic_error rather than a runtime_error.
    throw std::logic_error("writeTagFields: a format without tags");
}

void checkTagFields(const std::string& path, TagFormat format, const TagFields& fields) {
    const char* name = path.c_str();
    std::function<std::vector<std::string>(const std::string&)> values;
    // Declared outside the switch because each file object owns its tags: `comment` and the
    // lambdas reach into it long after the switch ends. Just one is filled per call.
    std::optional<TagLib::FLAC::File> flac;
    std::optional<TagLib::Ogg::Vorbis::File> vorbis;
    std::optional<TagLib::Ogg::Opus::File> opus;
    std::optional<TagLib::MPEG::File> mpeg;
    std::optional<TagLib::RIFF::WAV::File> wav;
    std::optional<TagLib::RIFF::AIFF::File> aiff;
    std::optional<TagLib::MP4::File> mp4;
    TagLib::Ogg::XiphComment* comment = nullptr;
    switch (format) {
        case TagFormat::Flac: comment = flac.emplace(name, false).xiphComment(false); break;
        case TagFormat::OggVorbis: comment = vorbis.emplace(name, false).tag(); break;
        case TagFormat::Opus: comment = opus.emplace(name, false).tag(); break;
        // The lambda captures `mpeg` by reference and looks inside only when called, so it may be
        // set before the file is opened on the next line. The other lambdas work alike.
        case TagFormat::Mp3: values = [&](const std::string& k) { return id3Values(mpeg->ID3v2Tag(false), k); };
            mpeg.emplace(name, false);
            break;
        case TagFormat::Wav: values = [&](const std::string& k) { return id3Values(wav->ID3v2Tag(), k); };
            wav.emplace(name, false);
            break;
        case TagFormat::Aiff: values = [&](const std::string& k) { return id3Values(aiff->tag(), k); };
            aiff.emplace(name, false);
            break;
        case TagFormat::Mp4: values = [&](const std::string& k) { return mp4Values(mp4->tag(), k); };
            mp4.emplace(name, false);
            break;
        case TagFormat::None: return;
    }
    // Still empty only for FLAC, Vorbis and Opus, which share the Xiph reader.
    if (!values) {
        values = [&](const std::string& k) { return xiphValues(comment, k); };
    }
    for (const auto& [key, value] : fields) {
        // Compares whole lists, so a field passes only with exactly one value: none found gives
        // {}, a duplicate gives two entries, and both fail like a changed value.
        if (values(key) != std::vector<std::string>{value}) {
            throw std::runtime_error("the tags read back from the tagged copy are not those written (" + key + ")");
        }
    }
    if (format == TagFormat::Opus && comment != nullptr) {
        for (const auto& [key, v] : comment->fieldListMap()) {
            if (key.upper().startsWith("REPLAYGAIN_")) {
                throw std::runtime_error("a ReplayGain comment is left beside the R128 gains");
            }
        }
    }
}

}  // namespace phonalis::detail
