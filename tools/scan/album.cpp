#include "album.hpp"

namespace phonalis::scan {

AlbumResult measureAlbum(const std::vector<const FileResult*>& files) {
    std::vector<const ProgrammeMeter*> programmes;
    programmes.reserve(files.size());
    for (const FileResult* file : files) {
        programmes.push_back(&*file->programme);
    }
    return {files.size(), ProgrammeMeter::combined(programmes)};
}

}  // namespace phonalis::scan
