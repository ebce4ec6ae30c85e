/*
 * Builds the builtin that stands in a module for a pybind11 function and keeps what it needs in a
 * slot that outlives the call.
 */
#include "module_functions.hpp"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace phonalis::python::detail {

void addModuleFunction(py::module_& m, const char* name, py::cpp_function function, ModuleFunction& slot,
                       PyCFunctionFastWithKeywords forward) {
    // A second use would redirect the first builtin to the new target, since both would read the
    // same slot.
    if (slot.target != nullptr) {
        throw std::logic_error(std::string("defineModuleFunction: ") + name +
                               " binds a C++ function that another module function binds already");
    }
    // The method definition keeps only a pointer to this text, so the slot must own it.
    slot.doc = py::str(function.attr("__doc__")).cast<std::string>();
    // release() hands the reference over to the slot, which keeps the function alive for the
    // forwarder.
    slot.target = function.release().ptr();
    slot.definition = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward)),
                       METH_FASTCALL | METH_KEYWORDS, slot.doc.c_str()};
    py::object builtin =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&slot.definition, m.ptr(), m.attr("__name__").ptr()));
    if (!builtin) {
        throw py::error_already_set();
    }
    m.add_object(name, builtin);
}

}  // namespace phonalis::python::detail
