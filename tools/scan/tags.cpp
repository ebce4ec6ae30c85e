#include "tags.hpp"

#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include <phonalis/audio_digest.hpp>
#include <phonalis/file_transaction.hpp>

#include "interrupt.hpp"
#include "names.hpp"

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

bool isOpus(int format) { return (format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS; }

// R128 gains and ReplayGain comments do not go together (RFC 7845, section
// 5.2.1): an Opus file keeps none of the latter.
void setOpus(TagLib::Ogg::XiphComment* comment, const Fields& fields) {
    setXiph(comment, fields);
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

enum class Family { Flac, Vorbis, Opus, Mpeg, Wav, Aiff, Mp4, None };

// ReplayGain in MP4 and M4A files: iTunes freeform atoms of the mean
// "com.apple.iTunes", named in lower case, as the players that read
// ReplayGain from MP4 files look for them.
constexpr const char* mp4FreeformPrefix = "----:com.apple.iTunes:";

Fields mp4Fields(const Fields& replayGain) {
    Fields fields;
    for (const auto& [key, value] : replayGain) {
        std::string name = key;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        fields.emplace_back(mp4FreeformPrefix + name, value);
    }
    return fields;
}

// One freeform item per tag, replacing any of the same name in any case.
void setMp4(TagLib::MP4::Tag* tag, const Fields& fields) {
    if (tag == nullptr) {
        throw std::runtime_error("its MP4 tag cannot be read");
    }
    for (const auto& [key, value] : fields) {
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

Family familyOf(int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const int subtype = format & SF_FORMAT_SUBMASK;
    switch (major) {
        case SF_FORMAT_FLAC: return Family::Flac;
        case SF_FORMAT_OGG:
            return subtype == SF_FORMAT_VORBIS ? Family::Vorbis : subtype == SF_FORMAT_OPUS ? Family::Opus : Family::None;
        case SF_FORMAT_MPEG: return Family::Mpeg;
        // WAVE_FORMAT_EXTENSIBLE files are RIFF WAVE files like any other.
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX: return Family::Wav;
        case SF_FORMAT_AIFF: return Family::Aiff;
        default: return Family::None;
    }
}

void write(const std::string& path, Family family, const Fields& fields) {
    const char* name = path.c_str();
    switch (family) {
        case Family::Flac: {
            TagLib::FLAC::File file(name);
            opened(file);
            setXiph(file.xiphComment(true), fields);
            saved(file);
            return;
        }
        case Family::Vorbis: {
            TagLib::Ogg::Vorbis::File file(name);
            opened(file);
            setXiph(file.tag(), fields);
            saved(file);
            return;
        }
        case Family::Opus: {
            TagLib::Ogg::Opus::File file(name);
            opened(file);
            setOpus(file.tag(), fields);
            saved(file);
            return;
        }
        case Family::Mpeg: {
            TagLib::MPEG::File file(name);
            opened(file);
            setId3(file.ID3v2Tag(true), fields);
            if (!file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone)) {
                throw std::runtime_error("saving the tags failed");
            }
            return;
        }
        case Family::Wav: {
            TagLib::RIFF::WAV::File file(name);
            opened(file);
            setId3(file.ID3v2Tag(), fields);
            saved(file);
            return;
        }
        case Family::Aiff: {
            TagLib::RIFF::AIFF::File file(name);
            opened(file);
            setId3(file.tag(), fields);
            saved(file);
            return;
        }
        case Family::Mp4: {
            TagLib::MP4::File file(name);
            opened(file);
            setMp4(file.tag(), fields);
            saved(file);
            return;
        }
        case Family::None: break;
    }
    throw std::logic_error("write: a format without tags");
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

// Reads the tags of the written file back: every field once with its value,
// and in Opus no ReplayGain comment left.
void checkTags(const std::string& path, Family family, const Fields& fields) {
    const char* name = path.c_str();
    std::function<std::vector<std::string>(const std::string&)> values;
    std::optional<TagLib::FLAC::File> flac;
    std::optional<TagLib::Ogg::Vorbis::File> vorbis;
    std::optional<TagLib::Ogg::Opus::File> opus;
    std::optional<TagLib::MPEG::File> mpeg;
    std::optional<TagLib::RIFF::WAV::File> wav;
    std::optional<TagLib::RIFF::AIFF::File> aiff;
    std::optional<TagLib::MP4::File> mp4;
    TagLib::Ogg::XiphComment* comment = nullptr;
    switch (family) {
        case Family::Flac: comment = flac.emplace(name, false).xiphComment(false); break;
        case Family::Vorbis: comment = vorbis.emplace(name, false).tag(); break;
        case Family::Opus: comment = opus.emplace(name, false).tag(); break;
        case Family::Mpeg: values = [&](const std::string& k) { return id3Values(mpeg->ID3v2Tag(false), k); };
            mpeg.emplace(name, false);
            break;
        case Family::Wav: values = [&](const std::string& k) { return id3Values(wav->ID3v2Tag(), k); };
            wav.emplace(name, false);
            break;
        case Family::Aiff: values = [&](const std::string& k) { return id3Values(aiff->tag(), k); };
            aiff.emplace(name, false);
            break;
        case Family::Mp4: values = [&](const std::string& k) { return mp4Values(mp4->tag(), k); };
            mp4.emplace(name, false);
            break;
        case Family::None: return;
    }
    if (!values) {
        values = [&](const std::string& k) { return xiphValues(comment, k); };
    }
    for (const auto& [key, value] : fields) {
        if (values(key) != std::vector<std::string>{value}) {
            throw std::runtime_error("the tags read back from the tagged copy are not those written (" + key + ")");
        }
    }
    if (family == Family::Opus && comment != nullptr) {
        for (const auto& [key, v] : comment->fieldListMap()) {
            if (key.upper().startsWith("REPLAYGAIN_")) {
                throw std::runtime_error("a ReplayGain comment is left beside the R128 gains");
            }
        }
    }
}

// What --tag will do with a file: the fields, or why it is not tagged (a
// refusal is an error; a note says there is nothing to tag).
struct Plan {
    Family family = Family::None;
    Fields fields;
    bool inPlace = false;
    std::string error;
    std::string note;
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The tag family and fields of a file libsndfile does not read (one read
// through GStreamer): MP4 and M4A files take ReplayGain as freeform atoms;
// every other container is refused with the reason.
void planForContainer(Plan& p, const FileResult& file, const AlbumResult* album) {
    if (file.container != "MP4" && file.container != "M4A") {
        p.error = "tags cannot be written to this format (" + file.container + ", " + file.encoding +
                  "; FLAC, Ogg Vorbis, Opus, MP3, WAV, AIFF, MP4 and M4A can be tagged)";
        return;
    }
    p.family = Family::Mp4;
    p.fields = mp4Fields(loudnessTags(0, file.loudness, album != nullptr ? &album->loudness : nullptr));
}

// The tag family and fields of a file libsndfile reads (whichever library
// measured it), by its libsndfile format.
void planForFormat(Plan& p, const AudioReader& reader, const FileResult& file, const AlbumResult* album) {
    const int format = reader.sndfileFormat();
    p.family = familyOf(format);
    if (p.family == Family::None) {
        p.error = "tags cannot be written to this format (" + reader.container() + ", " + reader.encoding() +
                  "; FLAC, Ogg Vorbis, Opus, MP3, WAV, AIFF, MP4 and M4A can be tagged)";
        return;
    }
    if (!reader.headerProblem().empty()) {
        p.error = "its header does not describe the file, so it is not rewritten: " + reader.headerProblem();
        return;
    }
    p.fields = loudnessTags(format, file.loudness, album != nullptr ? &album->loudness : nullptr);
}

std::string trackList(const std::vector<int>& tracks) {
    std::string text;
    for (const int t : tracks) {
        text += (text.empty() ? "" : ",") + std::to_string(t);
    }
    return text;
}

Plan plan(const TagOptions& options, const FileResult& file, const AlbumResult* album) {
    Plan p;
    if (file.tracks != std::vector<int>{1}) {
        p.error = "tags describe a whole file, which players take for its first audio track; " +
                  std::string(file.tracks.size() == 1 ? "track " : "tracks ") + trackList(file.tracks) +
                  (file.tracks.size() == 1 ? " was" : " were") + " measured";
        return p;
    }
    try {
        std::optional<AudioReader> reader;
        try {
            reader.emplace(file.path);
        } catch (const AudioFileError&) {
            if (file.reader != ReaderChoice::GStreamer) {
                throw;
            }
        }
        if (reader) {
            planForFormat(p, *reader, file, album);
        } else {
            planForContainer(p, file, album);
        }
        if (!p.error.empty()) {
            return p;
        }
        if (p.fields.empty()) {
            p.note = "nothing to tag: silence or under 400 ms";
            return p;
        }
    } catch (const std::exception& e) {
        p.error = e.what();
        return p;
    }
    struct stat st {};
    if (stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        p.error = "not a regular file";
        return p;
    }
    if (access(file.path.c_str(), W_OK) != 0) {
        p.error = std::string("cannot write to it: ") + std::strerror(errno);
        return p;
    }
    if (st.st_nlink > 1) {
        if (!options.inPlace) {
            p.error = "it has " + std::to_string(st.st_nlink) + " hard links, which replacing it would separate "
                      "(--tag-in-place tags such files in place)";
            return p;
        }
        p.inPlace = true;
    }
    // A copy is made beside the file (in place: its bytes are kept there until the tags are checked).
    char* real = realpath(file.path.c_str(), nullptr);
    const std::string folder = folderOf(real != nullptr ? std::string(real) : file.path);
    std::free(real);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        p.error = "cannot create its tagged copy in its folder " + printable(folder) + ": " + std::strerror(errno);
    }
    return p;
}

// The written file checked against the measured one: tags read back, a
// header that describes it, its frame count, its decoded samples.
void verify(const std::string& path, const Plan& p, const FileResult& file, const std::atomic<bool>* cancel) {
    checkTags(path, p.family, p.fields);
    if (p.family != Family::Mp4) {
        const AudioReader reader(path);
        if (!reader.headerProblem().empty()) {
            throw std::runtime_error("the tagged copy's header is unsound (" + reader.headerProblem() + ")");
        }
        // (GStreamer's decoders may count the frames of a lossy stream otherwise.)
        if (file.reader == ReaderChoice::Libsndfile && reader.frames() != file.digest->frames()) {
            throw std::runtime_error("the tagged copy's header gives " + std::to_string(reader.frames()) +
                                     " frames, the file " + std::to_string(file.digest->frames()));
        }
    }
    // Decoded by the library and tracks that measured the file.
    const AudioDigest copy = digestAudioFile(path, ReaderOptions{file.reader, file.tracks, nullptr}, cancel);
    if (!(copy == *file.digest)) {
        throw std::runtime_error("the tagged copy does not decode to the samples measured (" +
                                 std::to_string(copy.frames()) + " frames decoded of " +
                                 std::to_string(file.digest->frames()) +
                                 "); has the file changed since it was measured?");
    }
}

void cancelPoint(const std::atomic<bool>& cancel) {
    if (cancel.load()) {
        throw WriteCancelled();
    }
}

// Through a copy beside the file, renamed over it once checked.
void tagThroughCopy(const TagOptions& options, const Plan& p, const FileResult& file, FileTags& tags) {
    const std::atomic<bool>& cancel = writeCancelRequested();
    FileTransaction transaction(file.path);
    copyFileContents(file.path, transaction.descriptor(), &cancel);
    cancelPoint(cancel);
    write(transaction.temporaryPath(), p.family, p.fields);
    cancelPoint(cancel);
    verify(transaction.temporaryPath(), p, file, &cancel);
    cancelPoint(cancel);
    ReplaceOptions replace;
    replace.keepTimes = !options.touch;
    transaction.commit(replace);
    tags.written = true;
    if (!transaction.folderFlushError().empty()) {
        tags.error = "tagged, but " + transaction.folderFlushError();
    }
}

// Writes all of `from` (a descriptor at offset 0) over the file `fd` from
// its start and cuts it to that length.
void putBack(int from, int fd) {
    struct stat st {};
    if (fstat(from, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    std::vector<char> buffer(1 << 20);
    for (off_t at = 0; at < st.st_size;) {
        const ssize_t n = pread(from, buffer.data(), buffer.size(), at);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            throw std::runtime_error(n < 0 ? std::strerror(errno) : "the kept bytes ended early");
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(fd, buffer.data() + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno != EINTR) {
                throw std::runtime_error(std::strerror(errno));
            }
            done += w < 0 ? 0 : w;
        }
        at += n;
    }
    if (ftruncate(fd, st.st_size) != 0 || fsync(fd) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
}

// In place, every signal held off: the file's bytes kept beside it first, and
// put back should the tags not check out.
void tagInPlace(const TagOptions& options, const Plan& p, const FileResult& file, FileTags& tags) {
    FileTransaction kept(file.path);
    copyFileContents(file.path, kept.descriptor(), &writeCancelRequested());
    if (fsync(kept.descriptor()) != 0) {
        throw std::runtime_error(std::string("keeping its bytes failed: ") + std::strerror(errno));
    }
    cancelPoint(writeCancelRequested());
    struct stat before {};
    stat(file.path.c_str(), &before);
    const SignalHold hold;
    const int fd = open(file.path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot write to it: ") + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    try {
        write(file.path, p.family, p.fields);
        if (fsync(fd) != 0) {
            throw std::runtime_error(std::string("flushing failed: ") + std::strerror(errno));
        }
        verify(file.path, p, file, nullptr);
    } catch (const std::exception& e) {
        try {
            putBack(kept.descriptor(), fd);
        } catch (const std::exception& restore) {
            throw std::runtime_error(std::string(e.what()) + "; putting its bytes back failed too (" +
                                     restore.what() + "): they are kept in " + printable(kept.temporaryPath()));
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(fd, times);
        throw;
    }
    if (!options.touch) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(fd, times);
    }
    tags.written = true;
}

}  // namespace

void addTagOptions(CLI::App& app, TagOptions& o) {
    auto* tag = app.add_flag("--tag", o.tag,
                 "Write ReplayGain 2.0 tags (track and album gain against -18 LUFS, true peak) to each file "
                 "(in MP4 and M4A files as iTunes freeform atoms), R128_TRACK_GAIN / R128_ALBUM_GAIN to Opus "
                 "files; the audio is left as it is, each file replaced by a checked, tagged copy")
                    ->excludes("--merge");
    app.add_flag("--dry-run", o.dryRun,
                 "With --tag: show the tags that would be written, or why a file would not be tagged, and write "
                 "nothing")
        ->needs(tag);
    app.add_flag("--tag-in-place", o.inPlace,
                 "With --tag: tag files that have several hard links in place (a copy renamed over one would "
                 "separate it from its other names), with every signal held off during the write")
        ->needs(tag);
    app.add_flag("--touch", o.touch,
                 "With --tag: give tagged files the time of tagging as their modification time (by default "
                 "they keep theirs)")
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

namespace {

// Plans and tags one file; a file to be tagged in place is left for later
// (its plan returned) unless `inPlaceNow`.
std::optional<Plan> tagOne(const TagOptions& options, FileResult& file, const AlbumResult* album, bool inPlaceNow) {
    FileTags& tags = *file.tags;
    if (interruptRequested().load()) {
        tags.interrupted = true;
        return std::nullopt;
    }
    Plan p = plan(options, file, album);
    tags.fields = p.fields;
    tags.error = p.error;
    tags.note = p.note;
    if (options.dryRun || !p.error.empty() || !p.note.empty()) {
        return std::nullopt;
    }
    if (p.inPlace && !inPlaceNow) {
        return p;
    }
    try {
        if (p.inPlace) {
            tagInPlace(options, p, file, tags);
        } else {
            tagThroughCopy(options, p, file, tags);
        }
    } catch (const WriteCancelled&) {
        tags.interrupted = true;
    } catch (const std::exception& e) {
        tags.error = e.what();
    }
    return std::nullopt;
}

}  // namespace

void writeLoudnessTags(const TagOptions& options, std::vector<FileResult>& results, const AlbumResult* album,
                       unsigned jobs) {
    std::vector<FileResult*> files;
    for (FileResult& file : results) {
        if (file.ok()) {
            file.tags.emplace();
            files.push_back(&file);
        }
    }
    // Through copies, `jobs` files at a time.
    std::vector<std::optional<Plan>> inPlace(files.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            inPlace[i] = tagOne(options, *files[i], album, false);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < std::min<std::size_t>(std::max(jobs, 1u), std::min<std::size_t>(files.size(), 16));
         ++j) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
        t.join();
    }
    // In place, one at a time with no other thread running, so that holding
    // signals off in this thread holds them off for the process.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (inPlace[i]) {
            tagOne(options, *files[i], album, true);
        }
    }
}

}  // namespace phonalis::scan
