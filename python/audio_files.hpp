#pragma once

// What the file functions (measure_file, measure_files, audio_tracks) share:
// paths as the system's bytes, phonalis.AudioFileError, and the reader and
// tracks arguments.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "phonalis/audio_reader.hpp"

namespace phonalis::python {

// Defines phonalis.AudioFileError (an OSError) and translates the library's
// AudioFileError into it.
void bindAudioFileError(pybind11::module_& m);

// A path as the bytes the operating system takes (os.fsencode). A NUL byte,
// which the system would take for the end of the path, is a ValueError, as
// open() makes it; `where` names the entry of a list.
std::string pathBytes(pybind11::handle path, const std::string& where = "");

// Raises phonalis.AudioFileError with errno, strerror and filename set as
// open() sets them.
[[noreturn]] void raiseAudioFileError(const AudioFileError& error, pybind11::handle filename);

// reader= ("auto", "libsndfile", "gstreamer"), track= (a number from 1) and
// tracks= (a sequence of numbers, or text such as "1-6" or "1,2,5-6") as the
// library's reader options; a ValueError names what is wrong.
ReaderOptions readerArguments(const std::string& reader, std::optional<long long> track,
                              const pybind11::object& tracks);

}  // namespace phonalis::python
