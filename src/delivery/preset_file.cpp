// House presets: a preset from a JSON file, read with a size cap and checked
// strictly.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

#include "phonalis/delivery.hpp"

namespace phonalis {

namespace {

// Turns a preset file into a Preset, or throws std::invalid_argument with a text that starts with
// the path. readPresetFile hands the text from readText to presetFromJson, which opens nothing
// itself and uses its path argument for messages only. There the syntax, the key names, the types
// of the values and then the rules between keys are checked in that order, so the later checks can
// work on typed values. A preset is accepted whole or refused; no value is adjusted to fit.
std::string tooLarge(const std::string& path) {
    return path + ": too large for a preset file (at most " + std::to_string(maxPresetFileBytes / 1024) + " KiB)";
}

std::string systemReason(const std::string& path, int error) {
    if (error == ENOENT || error == ENOTDIR) {
        return path + ": no such file";
    }
    if (error == EACCES || error == EPERM) {
        return path + ": permission denied";
    }
    return path + ": " + std::strerror(error);
}

// A file's text, at most maxPresetFileBytes of it: a regular file, or a pipe
// or FIFO (`--preset-file <(jq ... house.json)`), which is read until its end
// or the cap. Folders and devices are refused before they are opened, so
// that /dev/zero is never read and a terminal never waited on.
std::string readText(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a preset file is read and a link to a folder is
    // refused as a folder.
    if (stat(path.c_str(), &st) != 0) {
        throw std::invalid_argument(systemReason(path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
        throw std::invalid_argument(path + ": is a folder");
    }
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        throw std::invalid_argument(path + ": not a regular file");
    }
    // Only a regular file has a size that can be judged in advance; for a pipe the cap is applied
    // while reading.
    if (S_ISREG(st.st_mode) && st.st_size > maxPresetFileBytes) {
        throw std::invalid_argument(tooLarge(path));
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a FIFO waits here for its writer
    if (fd < 0) {
        throw std::invalid_argument(systemReason(path, errno));
    }
    std::string text;
    char buffer[4096];
    int error = 0;
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Kept before close(), which may set errno itself, so that the message gives the
            // reason the read failed.
            error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each chunk, so the text passes the cap by at most one buffer before it is
        // refused. This also catches a regular file that grew after stat; a text of exactly the
        // cap is accepted.
        if (text.size() > static_cast<std::size_t>(maxPresetFileBytes)) {
            close(fd);
            throw std::invalid_argument(tooLarge(path));
        }
    }
    close(fd);
    if (error != 0) {
        // The path may have become a folder after stat. Opening a folder for reading succeeds, and
        // the read then fails with EISDIR.
        throw std::invalid_argument(error == EISDIR ? path + ": is a folder" : systemReason(path, error));
    }
    // Also true of a text with no bytes at all, such as from a pipe closed at once; it gets a
    // plainer message than the parser's.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw std::invalid_argument(path + ": empty file (a preset file holds one JSON object)");
    }
    return text;
}

}  // namespace

Preset readPresetFile(const std::string& path) {
    return presetFromJson(readText(path), path, "preset file " + path);
}

// The key "name" is required and the others are optional, subject to the rules between them
// further down. `defaultSource` is used when "source" is missing or empty.
Preset presetFromJson(std::string_view text, const std::string& path, const std::string& defaultSource) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(path + " is not valid JSON (" + e.what() + ")");
    }
    // An array or a bare number is valid JSON too, but the lookups by key below need an object.
    if (!doc.is_object()) {
        throw std::invalid_argument(path + ": expected one JSON object");
    }
    static const std::set<std::string> known = {
        "name", "description", "source", "integrated_lufs", "tolerance_lu", "min_integrated_lufs",
        "max_integrated_lufs", "max_true_peak_dbtp", "max_shortterm_lufs", "max_momentary_lufs",
        "min_loudness_range_lu", "max_loudness_range_lu", "album_normalised", "album_loudest_track_lufs"};
    // A misspelt key is reported here; ignored, it would leave a preset that silently lacks one of
    // its limits.
    for (const auto& [key, value] : doc.items()) {
        if (known.count(key) == 0) {
            throw std::invalid_argument(path + ": unknown key \"" + key + "\"");
        }
    }
    // A missing key gives no value, which means no limit. A key set to null is present but not a
    // number, so it is refused and not taken as missing.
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
    auto string = [&](const char* key) -> std::string {
        if (!doc.contains(key)) {
            return {};
        }
        if (!doc[key].is_string()) {
            throw std::invalid_argument(path + ": \"" + key + "\" must be a string");
        }
        return doc[key].get<std::string>();
    };
    Preset p;
    if (!doc.contains("name") || !doc["name"].is_string() || doc["name"].get<std::string>().empty()) {
        throw std::invalid_argument(path + ": \"name\" must be a non-empty string");
    }
    p.name = doc["name"].get<std::string>();
    p.description = string("description");
    p.source = string("source");
    if (p.source.empty()) {
        p.source = defaultSource;
    }
    p.target = number("integrated_lufs");
    // Held apart from the preset until it is known that there is a target to go with it.
    const std::optional<double> tolerance = number("tolerance_lu");
    p.minIntegrated = number("min_integrated_lufs");
    p.maxIntegrated = number("max_integrated_lufs");
    p.maxTruePeak = number("max_true_peak_dbtp");
    p.maxShortterm = number("max_shortterm_lufs");
    p.maxMomentary = number("max_momentary_lufs");
    p.minLoudnessRange = number("min_loudness_range_lu");
    p.maxLoudnessRange = number("max_loudness_range_lu");
    p.albumLoudestTrack = number("album_loudest_track_lufs");
    bool albumNormalised = false;
    if (doc.contains("album_normalised")) {
        if (!doc["album_normalised"].is_boolean()) {
            throw std::invalid_argument(path + ": \"album_normalised\" must be true or false");
        }
        albumNormalised = doc["album_normalised"].get<bool>();
    }
    // The integrated loudness has two forms: a target with a tolerance, or a range of which either
    // end may be left out.
    if (p.target && (p.minIntegrated || p.maxIntegrated)) {
        throw std::invalid_argument(path + ": give \"integrated_lufs\" or a range (\"min_integrated_lufs\", "
                                           "\"max_integrated_lufs\"), not both");
    }
    if (tolerance && !p.target) {
        throw std::invalid_argument(path + ": \"tolerance_lu\" needs \"integrated_lufs\"");
    }
    if (p.target) {
        // The tolerance has no default, so a target alone is refused; 0 is a valid tolerance.
        if (!tolerance || *tolerance < 0) {
            throw std::invalid_argument(path + ": \"integrated_lufs\" needs \"tolerance_lu\", 0 or more");
        }
        p.tolerance = *tolerance;
    }
    // Equal ends are allowed: -23 and -23 pass, while a minimum of -20 with a maximum of -23 is
    // refused.
    if (p.minIntegrated && p.maxIntegrated && *p.minIntegrated > *p.maxIntegrated) {
        throw std::invalid_argument(path + ": \"min_integrated_lufs\" is above \"max_integrated_lufs\"");
    }
    if (p.minLoudnessRange && p.maxLoudnessRange && *p.minLoudnessRange > *p.maxLoudnessRange) {
        throw std::invalid_argument(path + ": \"min_loudness_range_lu\" is above \"max_loudness_range_lu\"");
    }
    // These tests ask whether a value was given, not what it is, so a true peak limit of 0 counts.
    // "album_loudest_track_lufs" is not counted: without any of these limits it ends here too.
    if (!p.target && !p.minIntegrated && !p.maxIntegrated && !p.maxTruePeak && !p.maxShortterm && !p.maxMomentary &&
        !p.minLoudnessRange && !p.maxLoudnessRange) {
        throw std::invalid_argument(path + ": no limit given");
    }
    // The album rule applies the integrated limits to the album as a whole, so one of them must
    // exist; a true peak limit alone is not enough.
    if (albumNormalised && !p.target && !p.minIntegrated && !p.maxIntegrated) {
        throw std::invalid_argument(path + ": \"album_normalised\" needs a limit on the integrated loudness");
    }
    if (p.albumLoudestTrack && albumNormalised) {
        throw std::invalid_argument(path + ": give \"album_normalised\" or \"album_loudest_track_lufs\", not both");
    }
    if (p.albumLoudestTrack && !p.target) {
        throw std::invalid_argument(path + ": \"album_loudest_track_lufs\" needs \"integrated_lufs\" and "
                                           "\"tolerance_lu\" (the target of a track alone)");
    }
    // The two album keys exclude each other by now, so the order of these tests does not matter. A
    // target of -14, a tolerance of 1 and a loudest track of -11 select LoudestTrack; with neither
    // album key, or "album_normalised" false, it is EachFile.
    p.albumRule = p.albumLoudestTrack ? AlbumRule::LoudestTrack
                  : albumNormalised   ? AlbumRule::AlbumIntegrated
                                      : AlbumRule::EachFile;
    return p;
}

}  // namespace phonalis
