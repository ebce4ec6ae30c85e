// Verdicts: a file's or an album's figures against a preset's limits.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <stdexcept>

#include "phonalis/delivery.hpp"
#include "preset_text.hpp"

namespace phonalis {

namespace {

// Digits after the point in the shortest decimal that reads back as `value`.
int decimalsOf(double value) {
    char text[400];
    const auto end = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed).ptr;
    const std::string digits(text, end);
    const std::size_t point = digits.find('.');
    return point == std::string::npos ? 0 : static_cast<int>(digits.size() - point - 1);
}

// A window's edge, target + offset, as the decimals they were written as
// (-23.0 + -0.2 is -23.2, the double nearest it). The decimal sum has no more
// decimals than its terms; the binary sum lies within a few units in the last
// place of it, far below half a unit of the ninth decimal for figures under a
// million, so rounding the binary sum to those decimals recovers the decimal
// sum exactly. Terms with more decimals than that (a limit computed in
// binary) are added in binary, which is then the exact answer.
double edge(double target, double offset) {
    const double sum = target + offset;
    const int decimals = std::max(decimalsOf(target), decimalsOf(offset));
    if (decimals > 9 || !(std::fabs(target) < 1e6) || !(std::fabs(offset) < 1e6)) {
        return sum;
    }
    char text[64];
    const auto end = std::to_chars(text, text + sizeof(text), sum, std::chars_format::fixed, decimals).ptr;
    double exact = sum;
    std::from_chars(text, end, exact);
    return exact;
}

// The decimals that show `value` beyond `limit` (above it when `above`): one
// as meters show loudness, more where one decimal would round it onto the
// limit or inside it (-23.24 against -23.2 reads -23.24, not -23.2).
int decimalsBeyond(double value, double limit, bool above) {
    for (int decimals = 1; decimals < 17; ++decimals) {
        char text[400];
        const auto end = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals).ptr;
        double shown = value;
        std::from_chars(text, end, shown);
        if (above ? shown > limit : shown < limit) {
            return decimals;
        }
    }
    return 17;
}

bool inWindow(double value, double target, double tolerance) {
    return value >= edge(target, -tolerance) && value <= edge(target, tolerance);
}

// "integrated -19.2 LUFS, 3.8 LU above the -23.0 ± 0.2 target" when `value`
// is outside target ± tolerance; empty inside it.
std::string outsideWindow(const char* what, double value, double target, double tolerance, const char* window) {
    if (inWindow(value, target, tolerance)) {
        return {};
    }
    const double low = edge(target, -tolerance);
    const double high = edge(target, tolerance);
    const bool above = value > high;
    const int decimals = decimalsBeyond(value, above ? high : low, above);
    return std::string(what) + " " + figureText(value, decimals) + " LUFS, " +
           figureText(std::fabs(value - target), decimals) + " LU " + (above ? "above" : "below") + " the " +
           limitText(target) + " \u00b1 " + limitText(tolerance) + " " + window;
}

const char* notMeasurable = "integrated loudness not measurable (silence, or shorter than 400 ms)";

class Judgement {
public:
    explicit Judgement(const Preset& preset) : p_(preset) { verdict_.preset = preset.name; }

    void fail(std::string reason) {
        verdict_.pass = false;
        verdict_.reasons.push_back(std::move(reason));
    }

    // The integrated loudness against the target window or the range.
    void integrated(double i) {
        if (!p_.target && !p_.minIntegrated && !p_.maxIntegrated) {
            return;
        }
        if (!std::isfinite(i)) {
            fail(notMeasurable);
            return;
        }
        if (p_.target) {
            if (std::string reason = outsideWindow("integrated", i, *p_.target, p_.tolerance, "target");
                !reason.empty()) {
                fail(std::move(reason));
            }
            return;
        }
        const std::string range = p_.minIntegrated && p_.maxIntegrated
                                      ? "the " + limitText(*p_.minIntegrated) + " to " + limitText(*p_.maxIntegrated) +
                                            " range"
                                      : std::string();
        if (p_.maxIntegrated && i > *p_.maxIntegrated) {
            const int d = decimalsBeyond(i, *p_.maxIntegrated, true);
            fail("integrated " + figureText(i, d) + " LUFS, " + figureText(i - *p_.maxIntegrated, d) + " LU above " +
                 (range.empty() ? limitText(*p_.maxIntegrated) : range));
        } else if (p_.minIntegrated && i < *p_.minIntegrated) {
            const int d = decimalsBeyond(i, *p_.minIntegrated, false);
            fail("integrated " + figureText(i, d) + " LUFS, " + figureText(*p_.minIntegrated - i, d) + " LU below " +
                 (range.empty() ? limitText(*p_.minIntegrated) : range));
        }
    }

    // Album normalisation by the loudest track, or every track normalised
    // alone: either passes.
    void loudestTrack(const std::vector<double>& tracks) {
        double loudest = -std::numeric_limits<double>::infinity();
        bool everyTrack = !tracks.empty();
        for (const double t : tracks) {
            loudest = std::max(loudest, t);
            everyTrack = everyTrack && inWindow(t, *p_.target, p_.tolerance);
        }
        if (!std::isfinite(loudest)) {
            fail(notMeasurable);
            return;
        }
        const std::string reason =
            outsideWindow("loudest track", loudest, *p_.albumLoudestTrack, p_.tolerance, "album target");
        if (!reason.empty() && !everyTrack) {
            fail(reason + ", and not every track is within " + limitText(*p_.target) + " \u00b1 " +
                 limitText(p_.tolerance));
        }
    }

    void truePeakAndMaxima(const ProgrammeResult& r) {
        if (p_.maxTruePeak) {
            if (std::isnan(r.truePeakDbtp)) {
                fail("true peak not measured (--no-true-peak)");
            } else if (r.truePeakDbtp > *p_.maxTruePeak) {
                fail("true peak " + figureText(r.truePeakDbtp, decimalsBeyond(r.truePeakDbtp, *p_.maxTruePeak, true)) +
                     " dBTP above " + limitText(*p_.maxTruePeak));
            }
        }
        maximum(p_.maxShortterm, r.maxShorttermLufs, "max short-term");
        maximum(p_.maxMomentary, r.maxMomentaryLufs, "max momentary");
        loudnessRange(r.loudnessRangeLu);
    }

    Verdict verdict() && { return std::move(verdict_); }

private:
    void maximum(const std::optional<double>& limit, double value, const char* what) {
        if (!limit) {
            return;
        }
        if (std::isnan(value)) {
            fail(std::string(what) + " not known (not kept in a saved state)");
        } else if (value > *limit) {
            fail(std::string(what) + " " + figureText(value, decimalsBeyond(value, *limit, true)) + " LUFS above " +
                 limitText(*limit));
        }
    }

    // The loudness range against its bounds, in LU.
    void loudnessRange(double lra) {
        if (!p_.minLoudnessRange && !p_.maxLoudnessRange) {
            return;
        }
        if (std::isnan(lra)) {
            fail("loudness range not known");
            return;
        }
        const std::string range = p_.minLoudnessRange && p_.maxLoudnessRange
                                      ? "the " + limitText(*p_.minLoudnessRange) + " to " +
                                            limitText(*p_.maxLoudnessRange) + " range"
                                      : std::string();
        if (p_.maxLoudnessRange && lra > *p_.maxLoudnessRange) {
            const int d = decimalsBeyond(lra, *p_.maxLoudnessRange, true);
            fail("loudness range " + figureText(lra, d) + " LU above " +
                 (range.empty() ? limitText(*p_.maxLoudnessRange) : range));
        } else if (p_.minLoudnessRange && lra < *p_.minLoudnessRange) {
            const int d = decimalsBeyond(lra, *p_.minLoudnessRange, false);
            fail("loudness range " + figureText(lra, d) + " LU below " +
                 (range.empty() ? limitText(*p_.minLoudnessRange) : range));
        }
    }

    const Preset& p_;
    Verdict verdict_;
};

// A preset made in code rather than read from a file may lack what its album
// rule needs.
void requireAlbumRule(const Preset& preset) {
    if (preset.albumRule == AlbumRule::LoudestTrack && (!preset.target || !preset.albumLoudestTrack)) {
        throw std::invalid_argument("preset " + preset.name +
                                    ": the loudest-track album rule needs a target and an album loudest-track target");
    }
}

Verdict judged(const ProgrammeResult& programme, const Preset& preset, bool track) {
    requireAlbumRule(preset);
    Judgement j(preset);
    if (!track || preset.albumRule == AlbumRule::EachFile) {
        j.integrated(programme.integratedLufs);
    }
    j.truePeakAndMaxima(programme);
    return std::move(j).verdict();
}

}  // namespace

Verdict check(const ProgrammeResult& programme, const Preset& preset, const ProgrammeResult* album) {
    return judged(programme, preset, album != nullptr);
}

Verdict checkTrack(const ProgrammeResult& track, const Preset& preset) { return judged(track, preset, true); }

Verdict checkAlbum(const ProgrammeResult& album, const std::vector<const ProgrammeResult*>& tracks,
                   const Preset& preset) {
    requireAlbumRule(preset);
    Judgement j(preset);
    if (preset.albumRule == AlbumRule::LoudestTrack) {
        std::vector<double> trackLufs;
        trackLufs.reserve(tracks.size());
        for (const ProgrammeResult* track : tracks) {
            if (track == nullptr) {
                throw std::invalid_argument("checkAlbum: a null track");
            }
            trackLufs.push_back(track->integratedLufs);
        }
        j.loudestTrack(trackLufs);
    } else {
        j.integrated(album.integratedLufs);
    }
    j.truePeakAndMaxima(album);
    return std::move(j).verdict();
}

}  // namespace phonalis
