// Tagging a user's file as a transaction: planned and checked before
// anything is written, written to a copy beside the file (or, for a file of
// several hard links, in place with its bytes kept aside), checked against
// what was measured, flushed and renamed into place.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "delivery/tag_containers.hpp"
#include "phonalis/audio_digest.hpp"
#include "phonalis/audio_tracks.hpp"
#include "phonalis/file_transaction.hpp"
#include "phonalis/printable_text.hpp"
#include "phonalis/tags.hpp"

namespace phonalis {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string trackList(const std::vector<int>& tracks) {
    std::string text;
    for (const int t : tracks) {
        if (!text.empty()) {
            text += ',';
        }
        text += std::to_string(t);
    }
    return text;
}

constexpr const char* taggableFormats = "FLAC, Ogg Vorbis, Opus, MP3, WAV, AIFF, MP4 and M4A can be tagged";

// The format and fields of a file libsndfile reads (whichever library
// measured it), by its libsndfile format.
void planForFormat(TagPlan& p, const AudioReader& reader, const ProgrammeResult& track, const ProgrammeResult* album) {
    p.format = detail::tagFormatOf(reader.sndfileFormat());
    if (p.format == TagFormat::None) {
        p.error = "tags cannot be written to this format (" + reader.container() + ", " + reader.encoding() + "; " +
                  taggableFormats + ")";
        return;
    }
    if (!reader.headerProblem().empty()) {
        p.error = "its header does not describe the file, so it is not rewritten: " + reader.headerProblem();
        return;
    }
    p.fields = loudnessTags(p.format, track, album);
}

// The format and fields of a file libsndfile does not read (one read
// through GStreamer): MP4 and M4A files take ReplayGain as freeform atoms;
// every other container is refused with the reason.
void planForContainer(TagPlan& p, const AudioReader& reader, const ProgrammeResult& track,
                      const ProgrammeResult* album) {
    if (reader.container() != "MP4" && reader.container() != "M4A") {
        p.error = "tags cannot be written to this format (" + reader.container() + ", " + reader.encoding() + "; " +
                  taggableFormats + ")";
        return;
    }
    p.format = TagFormat::Mp4;
    p.fields = loudnessTags(TagFormat::Mp4, track, album);
}

ReaderOptions checkingReader(const std::string& path, const TagOptions& options) {
    ReaderOptions reader{options.reader.reader, options.reader.tracks, nullptr};
    if (reader.reader == ReaderChoice::Auto) {
        reader.reader = readerFor(path, reader);
    }
    return reader;
}

void cancelPoint(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load()) {
        throw WriteCancelled();
    }
}

// The digest the tagged file must decode to: the one taken when the file was
// measured, else the file's own now, which must hold the frames measured.
AudioDigest expectedDigest(const std::string& path, const ProgrammeResult& track, const TagOptions& options,
                           const ReaderOptions& reader) {
    if (options.measured != nullptr) {
        return *options.measured;
    }
    AudioDigest digest = digestAudioFile(path, reader, options.cancel);
    if (digest.frames() != track.frames) {
        throw std::runtime_error("it decodes to " + std::to_string(digest.frames()) + " frames, not the " +
                                 std::to_string(track.frames) + " measured: has the file changed since it was "
                                 "measured?");
    }
    return digest;
}

// The written file checked against the measured one: tags read back, a
// header that describes it, its frame count, its decoded samples.
void verify(const std::string& path, const TagPlan& p, const AudioDigest& expected, const ReaderOptions& reader,
            const std::atomic<bool>* cancel) {
    detail::checkTagFields(path, p.format, p.fields);
    if (p.format != TagFormat::Mp4) {
        const AudioReader written(path);
        if (!written.headerProblem().empty()) {
            throw std::runtime_error("the tagged copy's header is unsound (" + written.headerProblem() + ")");
        }
        // (GStreamer's decoders may count the frames of a lossy stream otherwise.)
        if (reader.reader == ReaderChoice::Libsndfile && written.frames() != expected.frames()) {
            throw std::runtime_error("the tagged copy's header gives " + std::to_string(written.frames()) +
                                     " frames, the file " + std::to_string(expected.frames()));
        }
    }
    // Decoded by the library and tracks that measured the file.
    const AudioDigest copy = digestAudioFile(path, reader, cancel);
    if (!(copy == expected)) {
        throw std::runtime_error("the tagged copy does not decode to the samples measured (" +
                                 std::to_string(copy.frames()) + " frames decoded of " +
                                 std::to_string(expected.frames()) +
                                 "); has the file changed since it was measured?");
    }
}

// Through a copy beside the file, renamed over it once checked.
TagResult tagThroughCopy(const std::string& path, const TagPlan& p, const ProgrammeResult& track,
                         const TagOptions& options) {
    const std::atomic<bool>* cancel = options.cancel;
    const ReaderOptions reader = checkingReader(path, options);
    const AudioDigest expected = expectedDigest(path, track, options, reader);
    FileTransaction transaction(path);
    copyFileContents(path, transaction.descriptor(), cancel);
    cancelPoint(cancel);
    detail::writeTagFields(transaction.temporaryPath(), p.format, p.fields);
    cancelPoint(cancel);
    verify(transaction.temporaryPath(), p, expected, reader, cancel);
    // Flushed before the last look at the cancel flag, so that a cancel
    // during the flush still undoes the write (commit() reports a failure).
    (void)fsync(transaction.descriptor());
    cancelPoint(cancel);
    ReplaceOptions replace;
    replace.keepTimes = !options.touch;
    transaction.commit(replace);
    TagResult result{p, true, {}};
    if (!transaction.folderFlushError().empty()) {
        result.warning = "tagged, but " + transaction.folderFlushError();
    }
    return result;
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
TagResult tagInPlace(const std::string& path, const TagPlan& p, const ProgrammeResult& track,
                     const TagOptions& options) {
    const ReaderOptions reader = checkingReader(path, options);
    const AudioDigest expected = expectedDigest(path, track, options, reader);
    FileTransaction kept(path);
    copyFileContents(path, kept.descriptor(), options.cancel);
    if (fsync(kept.descriptor()) != 0) {
        throw std::runtime_error(std::string("keeping its bytes failed: ") + std::strerror(errno));
    }
    cancelPoint(options.cancel);
    struct stat before {};
    stat(path.c_str(), &before);
    const SignalHold hold;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot write to it: ") + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    try {
        detail::writeTagFields(path, p.format, p.fields);
        if (fsync(fd) != 0) {
            throw std::runtime_error(std::string("flushing failed: ") + std::strerror(errno));
        }
        verify(path, p, expected, reader, nullptr);
    } catch (const std::exception& e) {
        try {
            putBack(kept.descriptor(), fd);
        } catch (const std::exception& restore) {
            throw std::runtime_error(std::string(e.what()) + "; putting its bytes back failed too (" +
                                     restore.what() + "): they are kept in " + printableText(kept.temporaryPath()));
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(fd, times);
        throw;
    }
    if (!options.touch) {
        const timespec times[2] = {before.st_atim, before.st_mtim};
        futimens(fd, times);
    }
    return TagResult{p, true, {}};
}

}  // namespace

TagPlan planTags(const std::string& path, const ProgrammeResult& track, const ProgrammeResult* album,
                 const TagOptions& options) {
    TagPlan p;
    const std::vector<int>& tracks = options.reader.tracks;
    if (!tracks.empty() && tracks != std::vector<int>{1}) {
        p.error = "tags describe a whole file, which players take for its first audio track; " +
                  std::string(tracks.size() == 1 ? "track " : "tracks ") + trackList(tracks) +
                  (tracks.size() == 1 ? " was" : " were") + " measured";
        return p;
    }
    try {
        std::optional<AudioReader> reader;
        try {
            reader.emplace(path);
        } catch (const AudioFileError&) {
            if (options.reader.reader == ReaderChoice::Libsndfile) {
                throw;
            }
        }
        if (reader) {
            planForFormat(p, *reader, track, album);
        } else {
            const AudioReader container(path, ReaderOptions{ReaderChoice::GStreamer, tracks, nullptr});
            planForContainer(p, container, track, album);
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
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        p.error = "not a regular file";
        return p;
    }
    if (access(path.c_str(), W_OK) != 0) {
        p.error = std::string("cannot write to it: ") + std::strerror(errno);
        return p;
    }
    if (st.st_nlink > 1) {
        if (!options.inPlace) {
            p.error = "it has " + std::to_string(st.st_nlink) + " hard links, which replacing it would separate";
            p.separatesLinks = true;
            return p;
        }
        p.inPlace = true;
    }
    // A copy is made beside the file (in place: its bytes are kept there until the tags are checked).
    char* real = realpath(path.c_str(), nullptr);
    const std::string folder = folderOf(real != nullptr ? std::string(real) : path);
    std::free(real);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        p.error = "cannot create its tagged copy in its folder " + printableText(folder) + ": " + std::strerror(errno);
    }
    return p;
}

TagResult writeTags(const std::string& path, const TagPlan& plan, const ProgrammeResult& track,
                    const TagOptions& options) {
    if (!plan.error.empty()) {
        throw std::runtime_error(plan.error);
    }
    if (options.dryRun || !plan.note.empty()) {
        return TagResult{plan, false, {}};
    }
    return plan.inPlace ? tagInPlace(path, plan, track, options) : tagThroughCopy(path, plan, track, options);
}

TagResult writeTags(const std::string& path, const ProgrammeResult& track, const ProgrammeResult* album,
                    const TagOptions& options) {
    return writeTags(path, planTags(path, track, album, options), track, options);
}

}  // namespace phonalis
