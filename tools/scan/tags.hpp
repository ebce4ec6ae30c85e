#pragma once

#include <vector>

#include "results.hpp"

namespace CLI {
class App;
}

namespace phonalis::scan {

// --tag, --dry-run, --tag-in-place and --touch as given.
struct TagOptions {
    bool tag = false;
    bool dryRun = false;
    bool inPlace = false;  // files with several hard links are tagged in place
    bool touch = false;    // tagged files get the time of tagging as their modification time
};

void addTagOptions(CLI::App& app, TagOptions& options);

// Tags every measured file (with the album's gains when there is an album)
// through the library's phonalis::writeTags: ReplayGain 2.0, R128 gains in
// Opus, iTunes freeform atoms in MP4 and M4A, each file replaced by a
// checked, tagged copy (or with --tag-in-place, for a file of several hard
// links, tagged in place with every signal held off); the copy is checked
// against the digest taken during the measurement. --dry-run runs the same
// checks (phonalis::planTags) and writes nothing. The outcome is in each
// result's `tags`: written only once the new file is in place. Once
// interruptRequested() no further file is started; writeCancelRequested()
// undoes the writes under way. Files are tagged `jobs` at a time (at most
// 16), those in place one at a time after them with no other thread running.
void writeLoudnessTags(const TagOptions& options, std::vector<FileResult>& results, const AlbumResult* album,
                       unsigned jobs);

}  // namespace phonalis::scan
