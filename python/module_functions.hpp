#pragma once

// Module-level functions that read as plain functions in help(): pydoc shows
// a function made by pybind11 as a method of pybind11's internal
// function-record type, since that record is the function's __self__. Each
// module function is therefore a builtin bound to the module itself that
// hands its arguments on to the pybind11 function, unchanged (the same
// conversions, errors and docstring).

#include <pybind11/pybind11.h>

namespace phonalis::python {

// Adds `function` (made with pybind11::cpp_function, named `name`) to `m`.
void defineModuleFunction(pybind11::module_& m, const char* name, pybind11::cpp_function function);

}  // namespace phonalis::python
