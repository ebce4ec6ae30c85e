#pragma once

// What each binding file adds to the module, in the order the module
// definition calls them.

#include <pybind11/pybind11.h>

namespace phonalis::python {

void bindIntegratedLoudness(pybind11::module_& m);
void bindMode(pybind11::module_& m);
void bindChannel(pybind11::module_& m);
void bindMeter(pybind11::module_& m);
void bindMeasurement(pybind11::module_& m);
void bindMeasure(pybind11::module_& m);
void bindNormalize(pybind11::module_& m);
void bindMeasureFiles(pybind11::module_& m);
void bindAudioTracks(pybind11::module_& m);
void bindMeterState(pybind11::module_& m);
void bindPresets(pybind11::module_& m);
void bindReport(pybind11::module_& m);
void bindTags(pybind11::module_& m);
void bindNormalizeFile(pybind11::module_& m);

}  // namespace phonalis::python
