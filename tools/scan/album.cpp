#include "album.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "range_bounds.hpp"

namespace phonalis::scan {

AlbumResult measureAlbum(const std::vector<const FileResult*>& files) {
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    AlbumResult album;
    album.files = files.size();
    Loudness& l = album.loudness;
    l.maxMomentary = l.maxShortterm = l.samplePeak = l.truePeak = minusInfinity;

    std::vector<const detail::Meter*> meters;
    std::vector<double> energies;
    for (const FileResult* file : files) {
        meters.push_back(file->meter.get());
        energies.insert(energies.end(), file->shorttermEnergies.begin(), file->shorttermEnergies.end());
        const Loudness& f = file->loudness;
        l.maxMomentary = std::max(l.maxMomentary, f.maxMomentary);
        l.maxShortterm = std::max(l.maxShortterm, f.maxShortterm);
        l.samplePeak = std::max(l.samplePeak, f.samplePeak);
        l.truePeak = std::isnan(f.truePeak) ? f.truePeak : std::max(l.truePeak, f.truePeak);
        l.seconds += f.seconds;
    }
    l.integrated = detail::Meter::loudnessGlobalMultiple(meters);
    l.range = detail::Meter::loudnessRangeMultipleBlocks(meters);
    const RangeBounds bounds = rangeBounds(std::move(energies));
    l.rangeLow = bounds.low;
    l.rangeHigh = bounds.high;
    return album;
}

}  // namespace phonalis::scan
