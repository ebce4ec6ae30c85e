/*
 * Turns a measured file's state into bytes that name the input they came from, and turns such
 * bytes back into a result without touching the audio. Both directions meet in MeterState's byte
 * format, and the recorded origin lets a later run decide whether an existing state may be
 * replaced. A state that cannot be read ends as text in a result or a refusal, not as an exception
 * to the caller.
 */
#include "saved_states.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "names.hpp"

namespace phonalis::scan {

namespace {

// A stereo hour of exact block lists is about 600 KB; far above any real state.
constexpr std::uintmax_t largestState = std::uintmax_t{1} << 30;

std::vector<std::uint8_t> readBytes(const std::string& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status)) {
        throw std::runtime_error("is a folder");
    }
    // A device (/dev/zero) would never end; a pipe is read up to the limit below.
    if (!ec && !std::filesystem::is_regular_file(status) && !std::filesystem::is_fifo(status)) {
        throw std::runtime_error("not a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(std::strerror(errno));
    }
    // A pipe has no file size, so ec is set and the limit is left to the loop below; a regular
    // file that is too large is refused before a byte of it is read.
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > largestState) {
        throw std::runtime_error("larger than any measurement state (" + std::to_string(size) + " bytes)");
    }
    std::vector<std::uint8_t> bytes;
    std::istreambuf_iterator<char> it(in);
    for (; it != std::istreambuf_iterator<char>(); ++it) {
        // Tested before the append, so exactly 1 << 30 = 1073741824 bytes are accepted and one
        // more throws, even if the file grew after its size was taken.
        if (bytes.size() == largestState) {
            throw std::runtime_error("larger than any measurement state");
        }
        bytes.push_back(static_cast<std::uint8_t>(*it));
    }
    if (in.bad()) {
        throw std::runtime_error(std::strerror(errno));
    }
    return bytes;
}

}  // namespace

std::string statePathFor(const std::string& folder, const std::string& input) {
    const std::string name = input == "-" ? std::string("standard-input")
                                          : std::filesystem::path(input).filename().string();
    return (std::filesystem::path(folder) / fittedName(name, ".phst")).string();
}

std::vector<std::uint8_t> stateBytes(const FileResult& file) {
    MeterState state = *file.state;
    struct stat st {};
    // The origin is added only when the input can still be found and its path is at most 4096
    // bytes long; otherwise the state is written as it is. The time is in nanoseconds: 2 s and 5
    // ns give 2000000005.
    if (file.path != "-" && stat(file.path.c_str(), &st) == 0 && file.path.size() <= 4096) {
        state = state.withOrigin({file.path, static_cast<std::uint64_t>(st.st_size),
                                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    return state.toBytes();
}

std::string foreignState(const std::string& statePath, const std::string& input) {
    struct stat st {};
    if (stat(statePath.c_str(), &st) != 0) {
        return {};
    }
    std::optional<MeterState> state;
    try {
        state = MeterState::fromBytes(readBytes(statePath));
    } catch (const std::exception&) {
        return printable(statePath) + " exists and is not a measurement state";
    }
    if (!state->origin()) {
        return printable(statePath) + " holds a state that does not say which input it came from";
    }
    const std::string& from = state->origin()->path;
    if (from == input) {
        return {};
    }
    // Two spellings of a path, or a hard link, are the same input when device and inode both
    // agree; standard input has no path to compare.
    struct stat was {};
    struct stat is {};
    if (input != "-" && stat(from.c_str(), &was) == 0 && stat(input.c_str(), &is) == 0 && was.st_dev == is.st_dev &&
        was.st_ino == is.st_ino) {
        return {};
    }
    return printable(statePath) + " holds the state of another input, " + printable(from);
}

FileResult readSavedState(const std::string& path) {
    FileResult result;
    result.path = path;
    try {
        const std::vector<std::uint8_t> bytes = readBytes(path);
        MeterState state = MeterState::fromBytes(bytes);
        result.loudness = ProgrammeResult::fromState(state);
        result.state.emplace(std::move(state));
    } catch (const std::bad_alloc&) {
        // Handled ahead of std::exception, its base class, so that the error is this text and not
        // what().
        result.error = "out of memory";
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    return result;
}

AlbumResult mergeSavedStates(const std::vector<const FileResult*>& files) {
    std::vector<const MeterState*> states;
    double seconds = 0.0;
    for (const FileResult* file : files) {
        states.push_back(&*file->state);
        seconds += file->loudness.durationS;
    }
    AlbumResult album{files.size(), ProgrammeResult::fromState(mergeStates(states))};
    // The files' own durations, added in the order given, replace the duration taken from the
    // merged state.
    album.loudness.durationS = seconds;
    album.loudness.channelPeaks.clear();
    return album;
}

}  // namespace phonalis::scan
