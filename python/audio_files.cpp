/*
 * Converts Python arguments into path bytes and ReaderOptions, and the library's AudioFileError
 * into a Python exception. The exception class sits in one shared handle that bindAudioFileError
 * fills, so that call must come before an error is raised. Errors that escape a binding go through
 * the registered translator, which knows no filename; raiseAudioFileError adds it where the caller
 * has the path.
 */
#include "audio_files.hpp"

#include <pybind11/stl.h>

#include <stdexcept>

#include "arguments.hpp"
#include "phonalis/audio_tracks.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

py::handle audioFileError;

constexpr int maxTrack = 4096;

}  // namespace

void bindAudioFileError(py::module_& m) {
    // release() hands over the reference without dropping it, so the class stays alive for the
    // plain handle and no destructor touches it after the interpreter has shut down.
    audioFileError = py::exception<AudioFileError>(m, "AudioFileError", PyExc_OSError).release();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                // An exception of another type leaves the lambda uncaught, and pybind11 then
                // offers it to the next translator.
                std::rethrow_exception(p);
            }
        } catch (const AudioFileError& e) {
            const py::tuple args = py::make_tuple(e.errorNumber(), e.what());
            PyErr_SetObject(audioFileError.ptr(), args.ptr());
        }
    });
    m.attr("AudioFileError").attr("__doc__") =
        "An audio file that cannot be read, an OSError set as open() sets one: errno is the cause (ENOENT, "
        "EACCES, EISDIR, ... as the system gave it; EINVAL for a file that libsndfile and GStreamer do not read "
        "as audio, ENOTSUP for a channel count or sample rate the library does not measure, ENODATA for a file "
        "without frames, EIO when decoding fails part-way or a track cannot be read), strerror the reason in "
        "words (\"no such file\", \"not an audio file libsndfile or GStreamer can read\", \"no decoder for "
        "E-AC-3 in this installation\", ...) and filename the path as given.";
}

std::string pathBytes(py::handle path, const std::string& where) {
    // The cast keeps embedded NUL bytes, which is what lets the search below find them.
    std::string bytes = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    if (bytes.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte" + where);
    }
    return bytes;
}

void raiseAudioFileError(const AudioFileError& e, py::handle filename) {
    const py::tuple args = py::make_tuple(e.errorNumber(), e.what(), filename);
    // A tuple value is unpacked into the constructor's arguments, here errno, strerror and
    // filename; error_already_set then carries the pending error through the C++ frames.
    PyErr_SetObject(audioFileError.ptr(), args.ptr());
    throw py::error_already_set();
}

ReaderOptions readerArguments(const std::string& reader, std::optional<long long> track, const py::object& tracks) {
    ReaderOptions options;
    try {
        options.reader = readerChoiceNamed(reader);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(std::string("reader: ") + e.what());
    }
    if (track && !tracks.is_none()) {
        throw py::value_error("give track= or tracks=, not both");
    }
    if (track) {
        if (*track < 1 || *track > maxTrack) {
            throwOutOfRange("track", "1 to 4096", std::to_string(*track));
        }
        options.tracks = {static_cast<int>(*track)};
    } else if (py::isinstance<py::str>(tracks)) {
        try {
            options.tracks = parseTrackList(tracks.cast<std::string>());
        } catch (const std::invalid_argument& e) {
            throw py::value_error(e.what());
        }
    } else if (!tracks.is_none()) {
        if (!py::isinstance<py::sequence>(tracks)) {
            throw py::type_error("tracks must be a sequence of track numbers or a text such as \"1-6\"");
        }
        for (const py::handle item : tracks) {
            // bool is a subclass of int, so True would otherwise pass as track 1.
            if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) {
                throw py::type_error("tracks must hold track numbers (int), got " +
                                     py::repr(item).cast<std::string>());
            }
            int overflow = 0;
            // An integer such as 2**70 sets overflow without raising, so it gets the same range
            // message as 5000.
            const long long number = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
            if (overflow != 0 || number < 1 || number > maxTrack) {
                throwOutOfRange("tracks", "track numbers from 1 to 4096", py::str(item).cast<std::string>());
            }
            options.tracks.push_back(static_cast<int>(number));
        }
        if (options.tracks.empty()) {
            throw py::value_error("tracks is empty: give at least one track number");
        }
    }
    return options;
}

}  // namespace phonalis::python
