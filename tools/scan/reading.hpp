#pragma once

// How the scanner reads its files: --reader, --track, --tracks, and the
// track listing of --list-tracks.

#include <string>
#include <vector>

#include <phonalis/audio_reader.hpp>

namespace CLI {
class App;
}

namespace phonalis::scan {

// The options as given.
struct ReadingOptions {
    std::string reader = "auto";
    int track = 0;       // --track N; 0 when not given
    std::string tracks;  // --tracks LIST
    bool listTracks = false;
};

void addReadingOptions(CLI::App& app, ReadingOptions& options);

// The library's reader options for the options given. Throws
// std::invalid_argument with the usage error ("--tracks: tracks '1-x': ...").
ReaderOptions readerOptions(const ReadingOptions& options);

// --list-tracks: the audio tracks of every file, as a table or (json) one
// JSON document, written to standard output; the reasons of files that
// cannot be read go to standard error. Returns the exit status: 0, 1 when a
// file could not be read, 3 when the output could not be written.
int listTracks(const std::vector<std::string>& files, ReaderChoice reader, bool json);

}  // namespace phonalis::scan
