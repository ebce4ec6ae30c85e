/*
 * Adds the tagging options to the command line and writes loudness tags to the measured files in
 * two passes. The first runs tagOne on the batch pool and holds back the plans of files to be
 * tagged in place; the second takes those files one by one in the calling thread. tagOne puts its
 * outcome in the file's `tags`, which writeLoudnessTags has to create before either pass. Both
 * passes look for an interrupt before planning a file.
 */
#include "tags.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include <phonalis/batch.hpp>
#include <phonalis/file_transaction.hpp>
#include <phonalis/tags.hpp>

#include "interrupt.hpp"

namespace phonalis::scan {

namespace {

phonalis::TagOptions libraryOptions(const TagOptions& options, const FileResult& file) {
    phonalis::TagOptions o;
    o.dryRun = options.dryRun;
    o.inPlace = options.inPlace;
    o.touch = options.touch;
    o.reader = ReaderOptions{file.reader, file.tracks, nullptr};
    // Points into `file`, so the returned options must not outlive it or a change to its digest;
    // null when no digest was taken.
    o.measured = file.digest ? &*file.digest : nullptr;
    o.cancel = &writeCancelRequested();
    return o;
}

// Plans and tags one file; a file to be tagged in place is left for later
// (its plan returned) unless `inPlaceNow`.
std::optional<TagPlan> tagOne(const TagOptions& options, FileResult& file, const AlbumResult* album,
                              bool inPlaceNow) {
    FileTags& tags = *file.tags;
    if (interruptRequested().load()) {
        tags.interrupted = true;
        return std::nullopt;
    }
    const phonalis::TagOptions o = libraryOptions(options, file);
    TagPlan p = planTags(file.path, file.loudness, album != nullptr ? &album->loudness : nullptr, o);
    if (p.separatesLinks) {
        // Appended before the error is copied to `tags` below, so that the hint reaches the user.
        p.error += " (--tag-in-place tags such files in place)";
    }
    tags.fields = p.fields;
    tags.error = p.error;
    tags.note = p.note;
    // The plan's fields, error and note are already recorded here, so a dry run reports the same
    // as a real one up to this point.
    if (options.dryRun || !p.writable()) {
        return std::nullopt;
    }
    if (p.inPlace && !inPlaceNow) {
        return p;
    }
    try {
        const TagResult written = writeTags(file.path, p, file.loudness, o);
        tags.written = written.written;
        // Replaces the plan's error even after a successful write: `written` and a warning can
        // both be set, and an empty warning clears the field.
        tags.error = written.warning;
    } catch (const WriteCancelled&) {
        tags.interrupted = true;
    } catch (const std::exception& e) {
        tags.error = e.what();
    }
    return std::nullopt;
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

void writeLoudnessTags(const TagOptions& options, std::vector<FileResult>& results, const AlbumResult* album,
                       unsigned jobs) {
    std::vector<FileResult*> files;
    // The pointers stay valid only while `results` is not resized. Files that failed to measure
    // get no `tags` and are left out.
    for (FileResult& file : results) {
        if (file.ok()) {
            file.tags.emplace();
            files.push_back(&file);
        }
    }
    // Through copies, `jobs` files at a time (16 at most) on the library's pool.
    std::vector<std::optional<TagPlan>> inPlace(files.size());
    BatchOptions batch;
    // 0 jobs gives 1 worker, 8 gives 8 and 40 gives 16.
    batch.workers = static_cast<unsigned>(std::min<std::size_t>(std::max(jobs, 1u), 16));
    runBatch<std::optional<TagPlan>>(
        files.size(), batch,
        [&](std::size_t i, const BatchWorker&) -> std::optional<TagPlan> {
            try {
                return tagOne(options, *files[i], album, false);
            } catch (const std::exception& e) {
                files[i]->tags->error = e.what();
                return std::nullopt;
            }
        },
        [&](std::size_t i, std::optional<TagPlan>&& plan) { inPlace[i] = std::move(plan); });
    // In place, one at a time with no other thread running, so that holding
    // signals off in this thread holds them off for the process.
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Only the presence of a plan counts: tagOne plans the file again, and with `inPlaceNow`
        // set it goes on to write.
        if (inPlace[i]) {
            tagOne(options, *files[i], album, true);
        }
    }
}

}  // namespace phonalis::scan
