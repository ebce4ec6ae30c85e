#pragma once

#include <vector>

#include "results.hpp"

namespace phonalis::scan {

// Measures measured files together as one programme
// (phonalis::ProgrammeMeter::combined, from each file's figures and state):
// the integrated loudness, the range and the relative gate come from the
// pooled blocks of all their calculators (one relative gate for all), not
// from the files' own results; peaks and maxima are the largest of the
// files', the duration their sum.
AlbumResult measureAlbum(const std::vector<const FileResult*>& files);

}  // namespace phonalis::scan
