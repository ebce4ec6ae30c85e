// audio_tracks(): the audio tracks of a file, as the library lists them, as
// dicts keyed like phonalis-scan --list-tracks --json.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "audio_files.hpp"
#include "bindings.hpp"
#include "module_functions.hpp"
#include "phonalis/audio_tracks.hpp"
#include "typed_arguments.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace phonalis::python {

namespace {

// An empty string becomes None, so a caller tests for a missing language or title with "is None"
// and does not meet "".
py::object textOrNone(const std::string& text) { return text.empty() ? py::object(py::none()) : py::str(text); }

// Zero and negative counts become None: 48000 stays 48000, 0 turns into None. Both arms are cast
// to py::object because py::int_ and py::none share no type the conditional could pick by itself.
py::object countOrNone(long value) { return value > 0 ? py::object(py::int_(value)) : py::object(py::none()); }

py::list audioTracksOf(const PathArg& path, const std::string& reader) {
    const ReaderChoice choice = readerArguments(reader, std::nullopt, py::none()).reader;
    // The path is turned into bytes while the interpreter lock is still held, since path.value is
    // a Python object; the library then works on the C++ string alone.
    const std::string bytes = pathBytes(path.value);
    std::vector<AudioTrack> tracks;
    try {
        // The lock is released for the try block only. When audioTracks throws, unwinding destroys
        // this guard before the catch body runs, so the handler below holds the lock again and may
        // call Python.
        py::gil_scoped_release release;
        tracks = audioTracks(bytes, choice);
    } catch (const AudioFileError& e) {
        // os.fspath gives back a str or bytes path as it is and turns an os.PathLike into one of
        // them, so the error carries the path in the caller's terms rather than the converted
        // bytes.
        raiseAudioFileError(e, py::module_::import("os").attr("fspath")(path.value));
    }
    py::list list;
    for (const AudioTrack& t : tracks) {
        list.append(py::dict("index"_a = t.index, "codec"_a = t.codec, "sample_rate"_a = countOrNone(t.sampleRate),
                             "channels"_a = countOrNone(t.channels), "channel_labels"_a = t.labels,
                             "language"_a = textOrNone(t.language), "title"_a = textOrNone(t.title),
                             "decodable"_a = t.decodable));
    }
    return list;
}

constexpr const char* audioTracksDoc = R"(
The audio tracks of a file, numbered from 1 in the file's own order, as
measure_file(track=...) and tracks= take them.

Parameters
----------
path : str, bytes or os.PathLike
    The file.
reader : str
    "auto" (libsndfile for every file it reads, as its one track; GStreamer
    for the others: MP4, M4A, MOV, MXF, Matroska, WebM, MPEG-TS, ADTS, ...),
    "libsndfile" or "gstreamer".

Returns
-------
list of dict
    One per track: index (from 1), codec ("MPEG-4 AAC", "Opus", "Raw 24-bit
    PCM audio", ...), sample_rate and channels (None where no decoder is
    installed and the container does not say), channel_labels (the short
    names of the channel positions, "L", "R", "C", "LFE", ...; [] when none
    are known), language and title (None where the container has none) and
    decodable (False when no decoder for the codec is installed: measuring
    the track raises "no decoder for ... in this installation").

Raises
------
phonalis.AudioFileError
    The file cannot be read, or holds no audio track ("no audio track").
ValueError
    An unknown reader, or a path holding a NUL byte.
)";

}  // namespace

void bindAudioTracks(py::module_& m) {
    defineModuleFunction<&audioTracksOf>(
        m, "audio_tracks", py::arg("path"),
        py::kw_only(), py::arg("reader") = "auto", audioTracksDoc);
}

}  // namespace phonalis::python
