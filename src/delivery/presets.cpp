// The built-in presets, their figures and sources, and the text of their limits.

#include <charconv>
#include <cmath>

#include "phonalis/delivery.hpp"
#include "preset_text.hpp"

namespace phonalis {

// The sign is removed with fabs and put back only when a non-zero digit survives the rounding.
// With one decimal, -0.04 becomes "0.0" and not a minus zero, while -0.06 keeps its sign.
std::string figureText(double value, int decimals) {
    // The largest double has 309 digits before the point, so 400 characters leave room for the
    // point and 90 decimals.
    char text[400];
    const auto end = std::to_chars(text, text + sizeof(text), std::fabs(value), std::chars_format::fixed, decimals).ptr;
    const std::string digits(text, end);
    return (value < 0 && digits.find_first_not_of("0.") != std::string::npos ? "\u2212" : "") + digits;
}

std::string limitText(double value) {
    char text[64];
    // The signed value is written here, with the ASCII minus, because from_chars has to return the
    // same sign for the comparison and does not understand the typographic minus.
    const auto end = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 1).ptr;
    double back = 0.0;
    std::from_chars(text, end, back);
    if (back == value) {
        return figureText(value, 1);
    }
    // Without a precision, to_chars writes the fewest digits that still read back as the same
    // double. The sign is left out so that the typographic one can be put in front.
    const auto shortest = std::to_chars(text, text + sizeof(text), std::fabs(value), std::chars_format::fixed).ptr;
    return (value < 0 ? "\u2212" : "") + std::string(text, shortest);
}

namespace {

std::string atMost(double limit, const char* unit) {
    return "at most " + limitText(limit) + " " + unit;
}

// Gives for example "−23.0 ± 0.2". The unit is left to the caller, since the album note in
// describeLimits uses the text without one.
std::string window(double target, double tolerance) {
    return limitText(target) + " \u00b1 " + limitText(tolerance);
}

}  // namespace

// The figures of the EBU presets are those of EBU Tech 3343 (2023): the
// target of -23.0 LUFS with a tolerance of 0.2 LU, and 1.0 LU for live
// programmes (section 3.1 and its box; the summary in 11.2.1), introduced in
// EBU R 128's 2020 revision; the true-peak ceiling of -1 dBTP in production
// (3.4, 11.2.3); and for short-form content, after R 128 s1, a maximum
// short-term loudness of -18.0 LUFS with the loudness range not applicable
// (9.1). The AES, ATSC and Apple texts were not at hand: their figures are
// the ones generally quoted, and the descriptions say that they are unchecked.
const std::vector<Preset>& builtInPresets() {
    // Built on the first call and constant from then on, so references and pointers into the list
    // stay valid while the program runs. presetNamed relies on this.
    static const std::vector<Preset> presets = [] {
        std::vector<Preset> p;
        // The returned reference points into the growing vector, and the next call may move its
        // elements. Finish the changes to one preset before adding another, as td1004 and music do
        // below.
        auto add = [&p](std::string name, std::string description, std::string source, double target,
                        double tolerance, double truePeak) -> Preset& {
            Preset preset;
            preset.name = std::move(name);
            preset.description = std::move(description);
            preset.source = std::move(source);
            preset.target = target;
            preset.tolerance = tolerance;
            preset.maxTruePeak = truePeak;
            return p.emplace_back(std::move(preset));
        };
        const std::string ebu = "EBU R 128 (2020), EBU Tech 3343 (2023)";
        const std::string unchecked = "; figures not checked against the document";
        add("ebu-r128", "EBU R 128 broadcast programmes", ebu, -23.0, 0.2, -1.0);
        add("ebu-r128-live", "EBU R 128 live programmes (and others that cannot be normalised exactly)", ebu, -23.0,
            1.0, -1.0);
        add("ebu-r128-s1", "EBU R 128 s1 short-form content (adverts, trailers, promos); loudness range not judged",
            "EBU R 128 s1, EBU Tech 3343 (2023)", -23.0, 0.2, -1.0)
            .maxShortterm = -18.0;
        add("atsc-a85", "ATSC A/85 US television" + unchecked, "ATSC A/85:2013", -24.0, 2.0, -2.0);
        // The two zeros only fill the target and tolerance parameters. The target is reset right
        // after, so the preset is judged by its range from -20 to -16; if the target stayed set,
        // describeLimits would print it and ignore the range.
        Preset& td1004 = add("aes-td1004", "AES TD1004 streaming, superseded by AES TD1008" + unchecked,
                             "AES TD1004 (2015)", 0.0, 0.0, -1.0);
        td1004.target.reset();
        td1004.minIntegrated = -20.0;
        td1004.maxIntegrated = -16.0;
        add("aes-td1008",
            "AES TD1008 speech and mixed content, measured on the whole mix, not on the dialogue only" + unchecked,
            "AES TD1008 (2021)", -18.0, 2.0, -1.0);
        Preset& music = add("aes-td1008-music",
                            "AES TD1008 music, \u221216 LUFS a track: TD1008 sets a target, the \u00b1 1.0 LU is this "
                            "tool's; an album passes with its loudest track at \u221214 (one gain for the album) or "
                            "with every track at \u221216" + unchecked,
                            "AES TD1008 (2021)", -16.0, 1.0, -1.0);
        // The rule and the loudest-track figure belong together: describeLimits mentions the album
        // only when both are present along with a target.
        music.albumRule = AlbumRule::LoudestTrack;
        music.albumLoudestTrack = -14.0;
        add("apple-podcasts", "Apple Podcasts" + unchecked, "Apple Podcasts audio requirements", -16.0, 1.0, -1.0);
        add("streaming",
            "the level the large music services normalise playback to; common practice, not a delivery standard",
            "common practice (no single document)", -14.0, 1.0, -1.0);
        return p;
    }();
    return presets;
}

// Compares the whole name, case included, and returns nullptr when no preset has it. The result
// points into the shared list and must not be deleted.
const Preset* presetNamed(std::string_view name) {
    for (const Preset& preset : builtInPresets()) {
        if (preset.name == name) {
            return &preset;
        }
    }
    return nullptr;
}

// Collects one phrase for each limit that is set and joins them with commas. For ebu-r128 this
// gives "integrated −23.0 ± 0.2 LUFS, true peak at most −1.0 dBTP". A preset without limits gives
// an empty string.
std::string describeLimits(const Preset& p) {
    std::vector<std::string> parts;
    // A target takes precedence over a range, so minimum and maximum are described only when no
    // target is set.
    if (p.target) {
        parts.push_back("integrated " + window(*p.target, p.tolerance) + " LUFS");
    } else if (p.minIntegrated && p.maxIntegrated) {
        parts.push_back("integrated " + limitText(*p.minIntegrated) + " to " + limitText(*p.maxIntegrated) + " LUFS");
    } else if (p.minIntegrated) {
        parts.push_back("integrated at least " + limitText(*p.minIntegrated) + " LUFS");
    } else if (p.maxIntegrated) {
        parts.push_back("integrated " + atMost(*p.maxIntegrated, "LUFS"));
    }
    // The album note is appended to the last part, which at this point can only be the integrated
    // loudness. This block therefore has to stay ahead of the true-peak and later limits.
    if (parts.empty()) {
        // no limit on the integrated loudness, so no album rule to tell of
    } else if (p.albumRule == AlbumRule::AlbumIntegrated) {
        parts.back() += " (of the album when there is one)";
    } else if (p.albumRule == AlbumRule::LoudestTrack && p.albumLoudestTrack && p.target) {
        parts.back() += " (an album: its loudest track at " + window(*p.albumLoudestTrack, p.tolerance) +
                        ", or every track at " + window(*p.target, p.tolerance) + ")";
    }
    if (p.maxTruePeak) {
        parts.push_back("true peak " + atMost(*p.maxTruePeak, "dBTP"));
    }
    if (p.maxShortterm) {
        parts.push_back("max short-term " + atMost(*p.maxShortterm, "LUFS"));
    }
    if (p.maxMomentary) {
        parts.push_back("max momentary " + atMost(*p.maxMomentary, "LUFS"));
    }
    if (p.minLoudnessRange && p.maxLoudnessRange) {
        parts.push_back("loudness range " + limitText(*p.minLoudnessRange) + " to " +
                        limitText(*p.maxLoudnessRange) + " LU");
    } else if (p.minLoudnessRange) {
        parts.push_back("loudness range at least " + limitText(*p.minLoudnessRange) + " LU");
    } else if (p.maxLoudnessRange) {
        parts.push_back("loudness range " + atMost(*p.maxLoudnessRange, "LU"));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

}  // namespace phonalis
