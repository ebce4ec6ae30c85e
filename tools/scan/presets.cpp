/*
 * Builds the table of named delivery limits, puts limits into words, checks a measured programme
 * against them and loads a preset from a JSON file. Built-in and file presets take the same form:
 * a Preset whose optional fields are limits when set. describeLimits and judge read those fields
 * in the same precedence, target before range, so a new kind of limit has to be added to both, and
 * to the key list of readPresetFile if files may set it. judge gathers the reasons of the
 * different limits instead of stopping at the first. readPresetFile throws std::invalid_argument
 * on bad input and refuses combinations the other two could not express.
 */
#include "presets.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

namespace phonalis::scan {

namespace {

// One decimal with the typographic minus (U+2212) of the verdict texts, and a
// decimal point in every locale.
std::string figure(double value) {
    char text[64];
    // The sign is dropped here and put back below as U+2212. to_chars writes no terminating zero,
    // so the text has to be built from the end pointer.
    const auto end = std::to_chars(text, text + sizeof(text), std::fabs(value), std::chars_format::fixed, 1).ptr;
    const std::string digits(text, end);
    // The test on the rounded digits avoids a negative zero: -0.04 gives "0.0" without a minus,
    // while -23.0 gives "−23.0".
    return (value < 0 && digits != "0.0" ? "\u2212" : "") + digits;
}

std::string atMost(double limit, const char* unit) {
    return "at most " + figure(limit) + " " + unit;
}

}  // namespace

const std::vector<Preset>& builtInPresets() {
    // Built once, on the first call, and unchanged afterwards, so the reference returned here and
    // the pointers from findPreset stay valid while the program runs.
    static const std::vector<Preset> presets = [] {
        std::vector<Preset> p;
        // Returns the entry just added so that fields beyond the common ones can be set on it. The
        // reference holds only until the next add, which may move the vector's elements.
        auto add = [&p](std::string name, std::string description, double target, double tolerance,
                        double truePeak) -> Preset& {
            Preset preset;
            preset.name = std::move(name);
            preset.description = std::move(description);
            preset.target = target;
            preset.tolerance = tolerance;
            preset.maxTruePeak = truePeak;
            return p.emplace_back(std::move(preset));
        };
        add("ebu-r128", "EBU R 128 broadcast programmes", -23.0, 0.5, -1.0);
        add("ebu-r128-live", "EBU R 128, the tolerance of live programmes", -23.0, 1.0, -1.0);
        add("ebu-r128-s1", "EBU R 128 s1, short-form content (commercials, trailers)", -23.0, 0.5, -1.0)
            .maxShortterm = -18.0;
        add("atsc-a85", "ATSC A/85 (US television)", -24.0, 2.0, -2.0);
        // This preset has a range and no target. The 0.0 passed for the target is a filler and
        // must be reset, because a set target takes precedence over the range in describeLimits
        // and judge.
        Preset& td1004 = add("aes-td1004", "AES TD1004 streaming and network delivery", 0.0, 0.0, -1.0);
        td1004.target.reset();
        td1004.minIntegrated = -20.0;
        td1004.maxIntegrated = -16.0;
        add("aes-td1008", "AES TD1008 (speech anchored at -18; music normalised by album)", -18.0, 1.0, -1.0)
            .albumNormalised = true;
        add("apple-podcasts", "Apple Podcasts", -16.0, 1.0, -1.0);
        add("streaming", "the common music streaming target", -14.0, 1.0, -1.0);
        return p;
    }();
    return presets;
}

const Preset* findPreset(const std::string& name) {
    // The comparison is exact, upper and lower case included. An unknown name gives a null
    // pointer, which the caller has to check.
    for (const Preset& preset : builtInPresets()) {
        if (preset.name == name) {
            return &preset;
        }
    }
    return nullptr;
}

std::string describeLimits(const Preset& p) {
    std::vector<std::string> parts;
    // One integrated phrase at most is produced. A target wins, then a full range, then a single
    // bound.
    if (p.target) {
        parts.push_back("integrated " + figure(*p.target) + " \u00b1 " + figure(p.tolerance) + " LUFS");
    } else if (p.minIntegrated && p.maxIntegrated) {
        parts.push_back("integrated " + figure(*p.minIntegrated) + " to " + figure(*p.maxIntegrated) + " LUFS");
    } else if (p.minIntegrated) {
        parts.push_back("integrated at least " + figure(*p.minIntegrated) + " LUFS");
    } else if (p.maxIntegrated) {
        parts.push_back("integrated " + atMost(*p.maxIntegrated, "LUFS"));
    }
    // back() needs the integrated phrase to be there already, so this must follow the block above
    // directly and come before the other limits. readPresetFile enforces the condition by refusing
    // album_normalised without an integrated limit.
    if (p.albumNormalised) {
        parts.back() += " (of the album when there is one)";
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
    // For "ebu-r128" the result is "integrated −23.0 ± 0.5 LUFS, true peak at most −1.0 dBTP". A
    // preset without limits gives an empty text.
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : ", ") + part;
    }
    return text;
}

Verdict judge(const Preset& p, const ProgrammeResult& r, bool checkIntegrated) {
    Verdict v;
    // Each failed limit goes through here, which keeps the flag and the list of reasons in step.
    auto fail = [&v](std::string reason) {
        v.pass = false;
        v.reasons.push_back(std::move(reason));
    };
    // With checkIntegrated false the integrated limits are left out, while the peak, short-term
    // and momentary limits below still apply.
    const bool integratedLimit = p.target || p.minIntegrated || p.maxIntegrated;
    if (checkIntegrated && integratedLimit) {
        const double i = r.integratedLufs;
        // This has to come before the comparisons: NaN compares false with everything and would
        // count as a pass, and minus infinity would end up as a figure in the text.
        if (!std::isfinite(i)) {
            fail("integrated loudness not measurable (silence, or shorter than 400 ms)");
        } else if (p.target) {
            // For -21.9 against -23.0 ± 0.5, off is 1.1 and the reason reads "integrated −21.9
            // LUFS, 1.1 LU above the −23.0 ± 0.5 target". The unrounded difference is compared,
            // and one equal to the tolerance passes.
            const double off = i - *p.target;
            if (std::fabs(off) > p.tolerance) {
                fail("integrated " + figure(i) + " LUFS, " + figure(std::fabs(off)) + " LU " +
                     (off > 0 ? "above" : "below") + " the " + figure(*p.target) + " \u00b1 " +
                     figure(p.tolerance) + " target");
            }
        } else {
            // Empty when one bound alone is set; the messages below then name that bound instead
            // of a range.
            const std::string range = p.minIntegrated && p.maxIntegrated
                                          ? "the " + figure(*p.minIntegrated) + " to " + figure(*p.maxIntegrated) +
                                                " range"
                                          : std::string();
            // The distance is taken from the bound that was crossed: -14.5 against -20 to -16 is
            // reported as 1.5 LU above the range. A value equal to a bound passes.
            if (p.maxIntegrated && i > *p.maxIntegrated) {
                fail("integrated " + figure(i) + " LUFS, " + figure(i - *p.maxIntegrated) + " LU above " +
                     (range.empty() ? figure(*p.maxIntegrated) : range));
            } else if (p.minIntegrated && i < *p.minIntegrated) {
                fail("integrated " + figure(i) + " LUFS, " + figure(*p.minIntegrated - i) + " LU below " +
                     (range.empty() ? figure(*p.minIntegrated) : range));
            }
        }
    }
    if (p.maxTruePeak) {
        // NaN stands for a peak that was not measured. A limit that cannot be checked fails,
        // whereas minus infinity lies below the limit and passes.
        if (std::isnan(r.truePeakDbtp)) {
            fail("true peak not measured (--no-true-peak)");
        } else if (r.truePeakDbtp > *p.maxTruePeak) {
            fail("true peak " + figure(r.truePeakDbtp) + " dBTP above " + figure(*p.maxTruePeak));
        }
    }
    // The same rule as for the true peak: an unset limit is skipped, a NaN fails with its own
    // reason, and a value equal to the limit passes.
    auto maximum = [&](const std::optional<double>& limit, double value, const char* what) {
        if (!limit) {
            return;
        }
        if (std::isnan(value)) {
            fail(std::string(what) + " not known (not kept in a saved state)");
        } else if (value > *limit) {
            fail(std::string(what) + " " + figure(value) + " LUFS above " + figure(*limit));
        }
    };
    maximum(p.maxShortterm, r.maxShorttermLufs, "max short-term");
    maximum(p.maxMomentary, r.maxMomentaryLufs, "max momentary");
    return v;
}

Preset readPresetFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::invalid_argument("cannot read " + path);
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json doc;
    try {
        // Parser errors are turned into std::invalid_argument with the path in front, so the
        // caller handles one exception type for the faults found in a preset file.
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(path + " is not valid JSON (" + e.what() + ")");
    }
    // The key lookups below need an object; an array or a bare number is valid JSON too and has to
    // be turned away first.
    if (!doc.is_object()) {
        throw std::invalid_argument(path + ": expected one JSON object");
    }
    static const std::set<std::string> known = {
        "name", "description", "integrated_lufs", "tolerance_lu", "min_integrated_lufs", "max_integrated_lufs",
        "max_true_peak_dbtp", "max_shortterm_lufs", "max_momentary_lufs", "album_normalised"};
    // A misspelt key would otherwise leave its limit unset without notice, and programmes would
    // pass a check the user believes is made.
    for (const auto& [key, value] : doc.items()) {
        if (known.count(key) == 0) {
            throw std::invalid_argument(path + ": unknown key \"" + key + "\"");
        }
    }
    // A missing key means no limit. A key that is present must hold a number, so null or "-23" in
    // quotes is an error and not taken as missing.
    auto number = [&](const char* key) -> std::optional<double> {
        if (!doc.contains(key)) {
            return std::nullopt;
        }
        const auto& v = doc[key];
        if (!v.is_number() || !std::isfinite(v.get<double>())) {
            throw std::invalid_argument(path + ": \"" + key + "\" must be a number");
        }
        return v.get<double>();
    };
    Preset p;
    // The order of the tests matters: the value is fetched as a string only once it is known to
    // exist and to be one.
    if (!doc.contains("name") || !doc["name"].is_string() || doc["name"].get<std::string>().empty()) {
        throw std::invalid_argument(path + ": \"name\" must be a non-empty string");
    }
    p.name = doc["name"].get<std::string>();
    if (doc.contains("description")) {
        if (!doc["description"].is_string()) {
            throw std::invalid_argument(path + ": \"description\" must be a string");
        }
        p.description = doc["description"].get<std::string>();
    }
    p.target = number("integrated_lufs");
    // Kept apart from p.tolerance until the checks below, which must tell a tolerance that was
    // left out from one given as 0.
    const std::optional<double> tolerance = number("tolerance_lu");
    p.minIntegrated = number("min_integrated_lufs");
    p.maxIntegrated = number("max_integrated_lufs");
    p.maxTruePeak = number("max_true_peak_dbtp");
    p.maxShortterm = number("max_shortterm_lufs");
    p.maxMomentary = number("max_momentary_lufs");
    if (doc.contains("album_normalised")) {
        if (!doc["album_normalised"].is_boolean()) {
            throw std::invalid_argument(path + ": \"album_normalised\" must be true or false");
        }
        p.albumNormalised = doc["album_normalised"].get<bool>();
    }
    // judge looks at the target first and would ignore a range given beside it.
    if (p.target && (p.minIntegrated || p.maxIntegrated)) {
        throw std::invalid_argument(path + ": give \"integrated_lufs\" or a range (\"min_integrated_lufs\", "
                                           "\"max_integrated_lufs\"), not both");
    }
    if (tolerance && !p.target) {
        throw std::invalid_argument(path + ": \"tolerance_lu\" needs \"integrated_lufs\"");
    }
    // A target without a tolerance is refused instead of getting a default. A tolerance of 0 is
    // accepted and demands an exact match.
    if (p.target) {
        if (!tolerance || *tolerance < 0) {
            throw std::invalid_argument(path + ": \"integrated_lufs\" needs \"tolerance_lu\", 0 or more");
        }
        p.tolerance = *tolerance;
    }
    // Equal bounds are allowed; reversed ones would leave no value that passes.
    if (p.minIntegrated && p.maxIntegrated && *p.minIntegrated > *p.maxIntegrated) {
        throw std::invalid_argument(path + ": \"min_integrated_lufs\" is above \"max_integrated_lufs\"");
    }
    // Without a limit judge would have nothing to check and could fail no programme.
    if (!p.target && !p.minIntegrated && !p.maxIntegrated && !p.maxTruePeak && !p.maxShortterm && !p.maxMomentary) {
        throw std::invalid_argument(path + ": no limit given");
    }
    // describeLimits appends its album note to the integrated phrase and relies on this check for
    // that phrase to exist.
    if (p.albumNormalised && !p.target && !p.minIntegrated && !p.maxIntegrated) {
        throw std::invalid_argument(path + ": \"album_normalised\" needs a limit on the integrated loudness");
    }
    return p;
}

}  // namespace phonalis::scan
