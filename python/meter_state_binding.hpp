#pragma once

// phonalis.MeterState and phonalis.merge_states (meter_state_binding.cpp).

#include <pybind11/pybind11.h>

namespace phonalis::python {

void bindMeterState(pybind11::module_& m);

}  // namespace phonalis::python
