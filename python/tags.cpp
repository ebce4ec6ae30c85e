// write_tags(): a file's loudness tags written by the library's writeTags
// (the scanner's --tag), undone by Ctrl-C.

#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "audio_files.hpp"
#include "bindings.hpp"
#include "cancellable.hpp"
#include "measurement.hpp"
#include "module_functions.hpp"
#include "phonalis/audio_tracks.hpp"
#include "phonalis/tags.hpp"
#include "preset_arguments.hpp"
#include "typed_arguments.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

// Supplies only the text shown in the signature; the value returned is an ordinary dict.
struct TagFieldsName {
    static constexpr auto text = py::detail::const_name("dict[str, str]");
};
using TagFieldsResult = Typed<TagFieldsName>;

// The reference returned points into the Python object, so the caller must keep measurement alive
// while using it. A failed measurement is refused with its own error, and a files count above 0
// marks an album, whose figures do not belong to a single file.
const Measurement& fileArgument(const py::handle& measurement) {
    if (!py::isinstance<Measurement>(measurement)) {
        throw py::type_error("measurement must be the phonalis.Measurement of the file (measure_file, measure_files)");
    }
    const Measurement& m = measurement.cast<const Measurement&>();
    if (!m.error.empty()) {
        throw py::value_error("measurement was not measured: " + m.error);
    }
    if (m.files > 0) {
        throw py::value_error("measurement is an album's: give the file's own, and the album as album=");
    }
    return m;
}

// Works in three stages: arguments become C++ values, planning and writing run inside
// runCancellable, and the outcome becomes an exception, a warning or a dict after it returns.
// Python objects are touched by this function only in the first and last stage.
TagFieldsResult writeTagsFor(const PathArg& path, const py::object& measurement, const py::object& album,
                             bool dryRun, bool inPlace, bool touch) {
    const std::string target = pathBytes(path.value);
    const Measurement& m = fileArgument(measurement);
    std::optional<ProgrammeResult> albumFigures;
    if (!album.is_none()) {
        albumFigures = judgedFigures(album, "album");
    }
    TagOptions options;
    options.dryRun = dryRun;
    options.inPlace = inPlace;
    options.touch = touch;
    // The file must be read again with the reader and tracks that gave the measurement, or its
    // samples could differ from those the figures describe. A measurement without a reader name
    // falls back to Auto.
    options.reader.reader = m.reader.empty() ? ReaderChoice::Auto : readerChoiceNamed(m.reader);
    options.reader.tracks = m.tracks;
    TagResult result;
    // Carries a refusal out of the lambda as text. It is thrown once runCancellable has returned,
    // and result is then still empty.
    std::string refusal;
    runCancellable([&](const std::atomic<bool>& cancel) {
        // Borrowed from runCancellable, so the calls that watch this flag, planTags and writeTags,
        // both stay inside the lambda.
        options.cancel = &cancel;
        TagPlan plan = planTags(target, m.result, albumFigures ? &*albumFigures : nullptr, options);
        // Names the Python keyword that lifts this refusal. Because the text is appended before
        // the test below, separatesLinks alone is enough to make the error non-empty and stop the
        // write.
        if (plan.separatesLinks) {
            plan.error += " (in_place=True tags such files in place)";
        }
        if (!plan.error.empty()) {
            refusal = plan.error;
            return;
        }
        // Called for a dry run too; options.dryRun is what tells writeTags to leave the file
        // alone.
        result = writeTags(target, plan, m.result, options);
    });
    if (!refusal.empty()) {
        throw std::runtime_error(refusal);
    }
    // PyErr_WarnEx returns non-zero when the caller's warning filters turn the warning into an
    // exception, which must then be passed on. By this point writeTags has finished, so outside a
    // dry run that exception does not mean the tags are missing.
    if (!result.warning.empty() && PyErr_WarnEx(PyExc_RuntimeWarning, result.warning.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
    py::dict fields;
    // A dict keeps insertion order, so the caller sees the fields in the plan's order; a plan
    // without fields gives an empty dict.
    for (const auto& [key, value] : result.plan.fields) {
        fields[py::str(key)] = py::str(value);
    }
    return {fields};
}

constexpr const char* writeTagsDoc = R"doc(
Write ReplayGain 2.0 tags (R128 gains in Opus) to an audio file, as
phonalis-scan --tag does.

REPLAYGAIN_TRACK_GAIN ("-6.54 dB" against -18 LUFS) and REPLAYGAIN_TRACK_PEAK
(the linear true peak, "0.988553"; the sample peak when the true peak was not
measured) and, with an album, REPLAYGAIN_ALBUM_GAIN and _PEAK: Xiph comments
in FLAC and Ogg Vorbis, ID3v2 TXXX frames in MP3, WAV (any RIFF WAVE file)
and AIFF, iTunes freeform atoms ("----:com.apple.iTunes:replaygain_track_gain",
...) in MP4 and M4A. Opus files get R128_TRACK_GAIN / R128_ALBUM_GAIN, Q7.8
integers against -23 LUFS, and lose any REPLAYGAIN_* comment (RFC 7845).
Tags of the same name are replaced; the audio is left as it is.

The file is tagged as a transaction: copied beside itself, the copy tagged,
checked (the tags read back, its header, and its samples decoded again and
compared with the file's before tagging, which must hold the frames
measured), flushed and renamed over the file, which keeps its permissions,
owner and times. Ctrl-C undoes the write (the file is left as it was) and
raises KeyboardInterrupt.

Parameters
----------
path : str, bytes or os.PathLike
    The file to tag.
measurement : phonalis.Measurement
    The file's measurement (measure_file, measure_files): its figures, and
    the reader and tracks that read it (only a file measured on its first
    track alone can be tagged).
album : phonalis.Measurement or mapping, optional
    The album the file belongs to (measure_files(..., album=True)): adds the
    album tags.
dry_run : bool
    Check everything and write nothing: returns the tags that would be written.
in_place : bool
    Tag a file of several hard links in place (a copy renamed over one of
    its names would part it from the others), its bytes kept aside to be put
    back should the check fail; without it such a file is refused.
touch : bool
    Give the tagged file the time of tagging as its modification time (by
    default it keeps its own).

Returns
-------
dict[str, str]
    The tags written (or, with dry_run, that would be), in the order written;
    empty when the audio has nothing to normalise (silence, under 400 ms).

Raises
------
RuntimeError
    The file cannot be tagged, with the reason: a format that takes no tags
    ("tags cannot be written to this format (...)"), a header that does not
    describe the file (a streamed or truncated WAV), a file or folder that
    cannot be written, several hard links, a full disk, a check that fails.
    The file is then byte for byte as it was.
TypeError, ValueError
    measurement is not a file's phonalis.Measurement, or a NUL in path.
KeyboardInterrupt
    Ctrl-C during the write, which is undone.
)doc";

}  // namespace

// The py::arg entries must stay in the order of writeTagsFor's parameters, since they are matched
// by position. The three flags after py::kw_only() must be named: write_tags(p, m, a, True) raises
// TypeError.
void bindTags(py::module_& m) {
    defineModuleFunction<&writeTagsFor>(
        m, "write_tags", py::arg("path"),
        py::arg("measurement"), py::arg("album") = py::none(), py::kw_only(),
        py::arg("dry_run") = false, py::arg("in_place") = false,
        py::arg("touch") = false, writeTagsDoc);
}

}  // namespace phonalis::python
