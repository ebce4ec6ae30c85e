// Presets and verdicts: every limit of every built-in preset at, just inside
// and just beyond its edge, decimal edges of house presets, the album rules,
// and house presets read from JSON.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "phonalis/delivery.hpp"

#include "support/signals.hpp"

namespace {

using phonalis::AlbumRule;
using phonalis::ProgrammeResult;
using phonalis::Preset;
using phonalis::Verdict;

const Preset* findPreset(const std::string& name) { return phonalis::presetNamed(name); }

// What the verdicts of a file and of an album were before they had the
// library's names: a file as a track of an album or alone, an album from its
// tracks' integrated loudness.
Verdict judgeFile(const Preset& preset, const ProgrammeResult& figures, bool inAlbum) {
    return inAlbum ? phonalis::checkTrack(figures, preset) : phonalis::check(figures, preset);
}

Verdict judgeAlbum(const Preset& preset, const ProgrammeResult& album, const std::vector<double>& trackLufs) {
    std::vector<ProgrammeResult> tracks(trackLufs.size());
    std::vector<const ProgrammeResult*> pointers;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        tracks[i].integratedLufs = trackLufs[i];
        pointers.push_back(&tracks[i]);
    }
    return phonalis::checkAlbum(album, pointers, preset);
}

using phonalis::test::inf;

enum class Figure { Integrated, TruePeak, MaxShortterm, MaxMomentary, LoudnessRange };

const char* nameOf(Figure f) {
    switch (f) {
        case Figure::Integrated:
            return "integrated";
        case Figure::TruePeak:
            return "true peak";
        case Figure::MaxShortterm:
            return "max short-term";
        case Figure::MaxMomentary:
            return "max momentary";
        case Figure::LoudnessRange:
            return "loudness range";
    }
    return "";
}

double& figureOf(ProgrammeResult& r, Figure f) {
    switch (f) {
        case Figure::Integrated:
            return r.integratedLufs;
        case Figure::TruePeak:
            return r.truePeakDbtp;
        case Figure::MaxShortterm:
            return r.maxShorttermLufs;
        case Figure::MaxMomentary:
            return r.maxMomentaryLufs;
        case Figure::LoudnessRange:
            return r.loudnessRangeLu;
    }
    return r.integratedLufs;
}

// One edge of a limit: the figure, the limit as the documents write it, and
// whether figures above it (an upper limit) or below it fail.
struct Edge {
    const char* preset;
    Figure figure;
    double limit;
    bool upper;
};

// Every limit of every built-in preset, written out from the documents rather
// than taken from the table.
const std::vector<Edge> builtInEdges = {
    {"ebu-r128", Figure::Integrated, -23.2, false},
    {"ebu-r128", Figure::Integrated, -22.8, true},
    {"ebu-r128", Figure::TruePeak, -1.0, true},
    {"ebu-r128-live", Figure::Integrated, -24.0, false},
    {"ebu-r128-live", Figure::Integrated, -22.0, true},
    {"ebu-r128-live", Figure::TruePeak, -1.0, true},
    {"ebu-r128-s1", Figure::Integrated, -23.2, false},
    {"ebu-r128-s1", Figure::Integrated, -22.8, true},
    {"ebu-r128-s1", Figure::TruePeak, -1.0, true},
    {"ebu-r128-s1", Figure::MaxShortterm, -18.0, true},
    {"atsc-a85", Figure::Integrated, -26.0, false},
    {"atsc-a85", Figure::Integrated, -22.0, true},
    {"atsc-a85", Figure::TruePeak, -2.0, true},
    {"aes-td1004", Figure::Integrated, -20.0, false},
    {"aes-td1004", Figure::Integrated, -16.0, true},
    {"aes-td1004", Figure::TruePeak, -1.0, true},
    {"aes-td1008", Figure::Integrated, -20.0, false},
    {"aes-td1008", Figure::Integrated, -16.0, true},
    {"aes-td1008", Figure::TruePeak, -1.0, true},
    {"aes-td1008-music", Figure::Integrated, -17.0, false},
    {"aes-td1008-music", Figure::Integrated, -15.0, true},
    {"aes-td1008-music", Figure::TruePeak, -1.0, true},
    {"apple-podcasts", Figure::Integrated, -17.0, false},
    {"apple-podcasts", Figure::Integrated, -15.0, true},
    {"apple-podcasts", Figure::TruePeak, -1.0, true},
    {"streaming", Figure::Integrated, -15.0, false},
    {"streaming", Figure::Integrated, -13.0, true},
    {"streaming", Figure::TruePeak, -1.0, true},
};

// Figures well inside every limit of `p`.
ProgrammeResult comfortable(const Preset& p) {
    ProgrammeResult r;
    r.integratedLufs = p.target            ? *p.target
                       : p.minIntegrated && p.maxIntegrated ? (*p.minIntegrated + *p.maxIntegrated) / 2
                       : p.maxIntegrated   ? *p.maxIntegrated - 5
                                           : -23.0;
    r.truePeakDbtp = -20.0;
    r.maxShorttermLufs = -40.0;
    r.maxMomentaryLufs = -40.0;
    r.loudnessRangeLu = p.minLoudnessRange && p.maxLoudnessRange ? (*p.minLoudnessRange + *p.maxLoudnessRange) / 2
                        : p.minLoudnessRange                    ? *p.minLoudnessRange + 5
                        : p.maxLoudnessRange                    ? *p.maxLoudnessRange / 2
                                                                : 8.0;
    return r;
}

// At the limit and one double inside it a figure passes; one double beyond
// it fails, with one reason that names the figure and the side.
void expectEdge(const Preset& preset, const Edge& e) {
    const double beyond = std::nextafter(e.limit, e.upper ? inf : -inf);
    const double inside = std::nextafter(e.limit, e.upper ? -inf : inf);
    for (const auto& [value, passes] : {std::pair{e.limit, true}, std::pair{inside, true}, std::pair{beyond, false}}) {
        ProgrammeResult r = comfortable(preset);
        figureOf(r, e.figure) = value;
        const Verdict v = judgeFile(preset, r, false);
        EXPECT_EQ(v.pass, passes) << preset.name << " " << nameOf(e.figure) << " at " << value;
        if (!passes) {
            ASSERT_EQ(v.reasons.size(), 1u);
            EXPECT_EQ(v.reasons[0].rfind(std::string(nameOf(e.figure)) + " ", 0), 0u) << v.reasons[0];
            EXPECT_NE(v.reasons[0].find(e.upper ? "above" : "below"), std::string::npos) << v.reasons[0];
        } else {
            EXPECT_TRUE(v.reasons.empty()) << v.reasons[0];
        }
    }
}

TEST(Presets, EveryLimitAtAndJustBeyondItsEdge) {
    for (const Edge& e : builtInEdges) {
        const Preset* preset = findPreset(e.preset);
        ASSERT_NE(preset, nullptr) << e.preset;
        expectEdge(*preset, e);
    }
}

// The table above holds every limit of every built-in preset: a preset or a
// limit added without its edges fails here.
TEST(Presets, TheEdgeTableCoversEveryLimit) {
    for (const Preset& p : phonalis::builtInPresets()) {
        std::multiset<std::pair<Figure, bool>> expected;
        if (p.target || p.minIntegrated) {
            expected.insert({Figure::Integrated, false});
        }
        if (p.target || p.maxIntegrated) {
            expected.insert({Figure::Integrated, true});
        }
        if (p.maxTruePeak) {
            expected.insert({Figure::TruePeak, true});
        }
        if (p.maxShortterm) {
            expected.insert({Figure::MaxShortterm, true});
        }
        if (p.maxMomentary) {
            expected.insert({Figure::MaxMomentary, true});
        }
        if (p.minLoudnessRange) {
            expected.insert({Figure::LoudnessRange, false});
        }
        if (p.maxLoudnessRange) {
            expected.insert({Figure::LoudnessRange, true});
        }
        std::multiset<std::pair<Figure, bool>> covered;
        for (const Edge& e : builtInEdges) {
            if (e.preset == p.name) {
                covered.insert({e.figure, e.upper});
            }
        }
        EXPECT_EQ(covered, expected) << p.name;
        EXPECT_FALSE(p.source.empty()) << p.name;
        EXPECT_FALSE(p.description.empty()) << p.name;
    }
}

TEST(Presets, SourcesNameTheDocumentsAndTheirVersions) {
    EXPECT_EQ(findPreset("ebu-r128")->source, "EBU R 128 (2020), EBU Tech 3343 (2023)");
    EXPECT_EQ(findPreset("ebu-r128-live")->source, "EBU R 128 (2020), EBU Tech 3343 (2023)");
    EXPECT_EQ(findPreset("aes-td1008")->source, "AES TD1008 (2021)");
    EXPECT_NE(findPreset("aes-td1004")->description.find("superseded by AES TD1008"), std::string::npos);
    EXPECT_NE(findPreset("aes-td1008")->description.find("whole mix"), std::string::npos);
    EXPECT_NE(findPreset("ebu-r128-s1")->description.find("loudness range not judged"), std::string::npos);
}

// House presets whose decimal edges the binary arithmetic misses: -23.0 - 0.1
// as doubles is not -23.1's double, and |-23.1 - -23.0| is above 0.1.
TEST(Presets, DecimalEdgesOfHousePresetsAreExact) {
    struct House {
        double target;
        double tolerance;
        double low;
        double high;
    };
    for (const House& h : {House{-23.0, 0.1, -23.1, -22.9}, House{-24.0, 0.3, -24.3, -23.7},
                           House{-16.35, 0.15, -16.5, -16.2}, House{-18.0, 0.3, -18.3, -17.7},
                           House{-14.0, 2.5, -16.5, -11.5}}) {
        Preset p;
        p.name = "house";
        p.target = h.target;
        p.tolerance = h.tolerance;
        expectEdge(p, {"house", Figure::Integrated, h.low, false});
        expectEdge(p, {"house", Figure::Integrated, h.high, true});
    }
    // No tolerance: the target alone passes.
    Preset exact;
    exact.name = "exact";
    exact.target = -23.1;
    for (const double value : {std::nextafter(-23.1, -inf), -23.1, std::nextafter(-23.1, inf)}) {
        ProgrammeResult r = comfortable(exact);
        r.integratedLufs = value;
        EXPECT_EQ(judgeFile(exact, r, false).pass, value == -23.1) << value;
    }
    // Limits computed in binary rather than written as decimals are taken as they are.
    Preset p;
    p.name = "computed";
    const double measured = -23.456789012345678;
    p.target = measured - 0.25;
    p.tolerance = measured - *p.target;
    expectEdge(p, {"computed", Figure::Integrated, measured, true});
}

TEST(Presets, ReasonsShowTheFigureBeyondTheLimit) {
    const Preset& ebu = *findPreset("ebu-r128");
    ProgrammeResult r = comfortable(ebu);
    r.integratedLufs = -19.2;
    EXPECT_EQ(judgeFile(ebu, r, false).reasons,
              std::vector<std::string>{"integrated \u221219.2 LUFS, 3.8 LU above the \u221223.0 \u00b1 0.2 target"});
    r.integratedLufs = -23.24;  // one decimal would read -23.2, inside the window
    EXPECT_EQ(judgeFile(ebu, r, false).reasons,
              std::vector<std::string>{"integrated \u221223.24 LUFS, 0.24 LU below the \u221223.0 \u00b1 0.2 target"});
    r = comfortable(ebu);
    r.truePeakDbtp = -0.96;
    EXPECT_EQ(judgeFile(ebu, r, false).reasons, std::vector<std::string>{"true peak \u22120.96 dBTP above \u22121.0"});
    r.truePeakDbtp = std::nan("");
    EXPECT_EQ(judgeFile(ebu, r, false).reasons, std::vector<std::string>{"true peak not measured (--no-true-peak)"});
    r = comfortable(ebu);
    r.integratedLufs = -inf;
    EXPECT_EQ(judgeFile(ebu, r, false).reasons,
              std::vector<std::string>{"integrated loudness not measurable (silence, or shorter than 400 ms)"});
}

// --- albums --------------------------------------------------------------------

// An album's pooled figures; its integrated loudness is one the loudest-track rule does not judge.
ProgrammeResult albumOf(double truePeak = -20.0) {
    ProgrammeResult r;
    r.integratedLufs = -99.0;
    r.truePeakDbtp = truePeak;
    r.maxShorttermLufs = -40.0;
    r.maxMomentaryLufs = -40.0;
    return r;
}

// aes-td1008-music: an album passes with its loudest track at -14 ± 1 (one gain
// for the album) or with every track at -16 ± 1 (each normalised alone).
TEST(Presets, MusicAlbumsByTheirLoudestTrackOrTrackByTrack) {
    const Preset& music = *findPreset("aes-td1008-music");
    ASSERT_EQ(music.albumRule, AlbumRule::LoudestTrack);
    struct Case {
        const char* what;
        std::vector<double> tracks;
        bool passes;
    };
    const double quiet = -25.0;  // far below -16 ± 1: the track-by-track rule cannot pass
    const std::vector<Case> cases = {
        {"loudest at the lower edge", {-15.0, quiet}, true},
        {"loudest just below it", {std::nextafter(-15.0, -inf), quiet}, false},
        {"loudest at the upper edge", {quiet, -13.0}, true},
        {"loudest just above it", {quiet, std::nextafter(-13.0, inf)}, false},
        {"loudest at -14, tracks far apart", {-14.0, -30.0, -22.0}, true},
        {"every track within -16 ± 1", {-15.5, -17.0, -16.0}, true},
        {"one track just below -17", {-15.5, std::nextafter(-17.0, -inf)}, false},
        {"a silent track, loudest at -14", {-14.0, -inf}, true},
        {"every track silent", {-inf, -inf}, false},
    };
    for (const Case& c : cases) {
        const Verdict v = judgeAlbum(music, albumOf(), c.tracks);
        EXPECT_EQ(v.pass, c.passes) << c.what;
    }
    const std::vector<double> loud = {-11.0, -20.0};
    EXPECT_EQ(judgeAlbum(music, albumOf(), loud).reasons,
              std::vector<std::string>{"loudest track \u221211.0 LUFS, 3.0 LU above the \u221214.0 \u00b1 1.0 album "
                                       "target, and not every track is within \u221216.0 \u00b1 1.0"});
    // The album's true peak is judged as ever.
    const std::vector<double> fine = {-14.0, -18.0};
    EXPECT_TRUE(judgeAlbum(music, albumOf(-1.0), fine).pass);
    EXPECT_FALSE(judgeAlbum(music, albumOf(std::nextafter(-1.0, inf)), fine).pass);
}

// In an album a track's integrated loudness is left to the album's verdict
// where the album rule judges it; alone, it is judged at the track target.
TEST(Presets, FilesOfAnAlbumFollowTheAlbumRule) {
    const Preset& music = *findPreset("aes-td1008-music");
    ProgrammeResult quietTrack = comfortable(music);
    quietTrack.integratedLufs = -24.0;
    EXPECT_TRUE(judgeFile(music, quietTrack, true).pass);
    EXPECT_FALSE(judgeFile(music, quietTrack, false).pass);
    quietTrack.truePeakDbtp = -0.5;
    EXPECT_FALSE(judgeFile(music, quietTrack, true).pass);  // the true peak is each file's own

    const Preset& ebu = *findPreset("ebu-r128");
    ProgrammeResult off = comfortable(ebu);
    off.integratedLufs = -25.0;
    EXPECT_FALSE(judgeFile(ebu, off, true).pass);  // each file on its own
    EXPECT_FALSE(judgeAlbum(ebu, off, {-23.0, -23.0}).pass);  // and the album on its pooled loudness

    Preset pooled = ebu;
    pooled.albumRule = AlbumRule::AlbumIntegrated;
    EXPECT_TRUE(judgeFile(pooled, off, true).pass);
    EXPECT_FALSE(judgeFile(pooled, off, false).pass);
    ProgrammeResult album = comfortable(ebu);
    album.integratedLufs = -23.2;
    EXPECT_TRUE(judgeAlbum(pooled, album, {-30.0, -20.0}).pass);
    album.integratedLufs = std::nextafter(-23.2, -inf);
    EXPECT_FALSE(judgeAlbum(pooled, album, {-30.0, -20.0}).pass);
}

// --- the loudness range, the album argument, presets from JSON -----------------

TEST(Presets, LoudnessRangeLimitsOfHousePresets) {
    Preset p;
    p.name = "house";
    p.minLoudnessRange = 4.0;
    p.maxLoudnessRange = 18.0;
    expectEdge(p, {"house", Figure::LoudnessRange, 4.0, false});
    expectEdge(p, {"house", Figure::LoudnessRange, 18.0, true});
    ProgrammeResult r = comfortable(p);
    r.loudnessRangeLu = 21.04;
    EXPECT_EQ(phonalis::check(r, p).reasons, std::vector<std::string>{"loudness range 21.0 LU above the 4.0 to 18.0 range"});
    r.loudnessRangeLu = 18.04;  // one decimal would read 18.0, at the limit
    EXPECT_EQ(phonalis::check(r, p).reasons, std::vector<std::string>{"loudness range 18.04 LU above the 4.0 to 18.0 range"});
    p.minLoudnessRange.reset();
    EXPECT_EQ(phonalis::check(r, p).reasons, std::vector<std::string>{"loudness range 18.04 LU above 18.0"});
    EXPECT_EQ(phonalis::describeLimits(p), "loudness range at most 18.0 LU");
    p.minLoudnessRange = 4.0;
    EXPECT_EQ(phonalis::describeLimits(p), "loudness range 4.0 to 18.0 LU");
}

// A track is judged the same whether its album is given or not yet measured,
// and the verdict names its preset.
TEST(Presets, CheckWithAnAlbumIsTheTrackVerdict) {
    ProgrammeResult album;
    album.integratedLufs = -99.0;  // never read for a track
    for (const Preset& p : phonalis::builtInPresets()) {
        for (const double i : {-30.0, -23.0, -16.0, -14.0, -10.0}) {
            for (const double tp : {-3.0, -0.5}) {
                ProgrammeResult r = comfortable(p);
                r.integratedLufs = i;
                r.truePeakDbtp = tp;
                const Verdict track = phonalis::check(r, p, &album);
                const Verdict same = phonalis::checkTrack(r, p);
                EXPECT_EQ(track.pass, same.pass) << p.name;
                EXPECT_EQ(track.reasons, same.reasons) << p.name;
                EXPECT_EQ(track.preset, p.name);
                if (p.albumRule == AlbumRule::EachFile) {
                    EXPECT_EQ(phonalis::check(r, p).reasons, track.reasons) << p.name;
                }
            }
        }
    }
}

TEST(Presets, PresetsMadeInCodeMustHaveWhatTheirAlbumRuleNeeds) {
    Preset p;
    p.name = "half";
    p.albumRule = AlbumRule::LoudestTrack;
    p.maxTruePeak = -1.0;
    EXPECT_THROW(phonalis::check(ProgrammeResult{}, p), std::invalid_argument);
    EXPECT_THROW(phonalis::checkAlbum(ProgrammeResult{}, {}, p), std::invalid_argument);
    EXPECT_EQ(phonalis::describeLimits(p), "true peak at most \u22121.0 dBTP");
}

TEST(Presets, FromJsonText) {
    const Preset p = phonalis::presetFromJson(
        R"({"name": "house", "integrated_lufs": -24, "tolerance_lu": 1, "max_true_peak_dbtp": -2,
            "min_loudness_range_lu": 3, "max_loudness_range_lu": 15})",
        "house", "given in code");
    EXPECT_EQ(p.name, "house");
    EXPECT_EQ(p.source, "given in code");
    EXPECT_EQ(*p.target, -24.0);
    EXPECT_EQ(*p.minLoudnessRange, 3.0);
    EXPECT_EQ(*p.maxLoudnessRange, 15.0);
    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& bad : {
             Bad{R"({"name": "x", "min_loudness_range_lu": 9, "max_loudness_range_lu": 5})",
                 "x.json: \"min_loudness_range_lu\" is above \"max_loudness_range_lu\""},
             Bad{R"({"name": "x", "max_loudness_range_lu": "wide"})", "x.json: \"max_loudness_range_lu\" must be a number"},
             Bad{R"({"name": "x", "lra": 5})", "x.json: unknown key \"lra\""},
             Bad{R"({"name": "x"})", "x.json: no limit given"},
         }) {
        try {
            (void)phonalis::presetFromJson(bad.text, "x.json", "");
            ADD_FAILURE() << bad.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), bad.message);
        }
    }
    // A preset of the loudness range alone is a preset.
    EXPECT_TRUE(phonalis::presetFromJson(R"({"name": "x", "max_loudness_range_lu": 20})", "x", "").maxLoudnessRange);
}

TEST(Presets, PresetFilesThatCannotBeRead) {
    for (const auto& [path, reason] : {std::pair{"/dev/zero", "/dev/zero: not a regular file"},
                                       std::pair{"/", "/: is a folder"},
                                       std::pair{"/nonexistent/house.json", "/nonexistent/house.json: no such file"}}) {
        try {
            (void)phonalis::readPresetFile(path);
            ADD_FAILURE() << path;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), reason);
        }
    }
}

}  // namespace
