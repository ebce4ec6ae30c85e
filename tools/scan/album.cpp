/*
 * Gathers the figures and meter states into two parallel lists, in file order, for
 * ProgrammeMeter::combined to pool.
 */
#include "album.hpp"

namespace phonalis::scan {

AlbumResult measureAlbum(const std::vector<const FileResult*>& files) {
    std::vector<const ProgrammeResult*> results;
    std::vector<const MeterState*> states;
    results.reserve(files.size());
    states.reserve(files.size());
    for (const FileResult* file : files) {
        results.push_back(&file->loudness);
        // Dereferenced as it is, so each file passed in must still hold its state.
        states.push_back(&*file->state);
    }
    return {files.size(), ProgrammeMeter::combined(results, states)};
}

}  // namespace phonalis::scan
