// The module definition: the module docstring and version, then each binding
// file's part of the module.

#include <pybind11/pybind11.h>

#include "audio_files.hpp"
#include "bindings.hpp"

namespace {

constexpr const char* moduleDoc =
    "Python bindings for libphonalis, for calculating integrated loudness in LUFS (ITU BS.1770 / EBU R 128).";

}  // namespace

// An exception thrown by one of these calls makes the import fail with ImportError, so a function
// bound twice through defineModuleFunction shows up at once. Classes are best bound before the
// functions that mention them, because pybind11 fixes the text of a signature when the function is
// defined.
PYBIND11_MODULE(phonalis, m) {
    m.doc() = moduleDoc;
    phonalis::python::bindIntegratedLoudness(m);
    m.attr("__version__") = PHONALIS_VERSION;
    phonalis::python::bindMode(m);
    phonalis::python::bindChannel(m);
    phonalis::python::bindMeter(m);
    phonalis::python::bindMeterState(m);
    phonalis::python::bindMeasurement(m);
    phonalis::python::bindMeasure(m);
    phonalis::python::bindNormalize(m);
    phonalis::python::bindAudioFileError(m);
    phonalis::python::bindMeasureFiles(m);
    phonalis::python::bindPresets(m);
    phonalis::python::bindReport(m);
    phonalis::python::bindTags(m);
    phonalis::python::bindNormalizeFile(m);
    phonalis::python::bindAudioTracks(m);
}
