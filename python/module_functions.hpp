#pragma once

// Module-level functions that read as plain functions in help(): pydoc shows
// a function made by pybind11 as a method of pybind11's internal
// function-record type, since that record is the function's __self__. Each
// module function is therefore a builtin bound to the module itself that
// hands its arguments on to the pybind11 function, unchanged (the same
// conversions, errors and docstring).
//
// The forwarder of a module function is made for the C++ function it binds
// (a template argument), so there is one for every module function, however
// many there are.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace phonalis::python {

namespace detail {

// What the builtin of one module function needs for the life of the process
// (the module is initialised once per process: it does not support several
// interpreters).
struct ModuleFunction {
    PyObject* target = nullptr;  // the pybind11 function, owned
    PyMethodDef definition{};
    std::string doc;
};

// Makes `function` the target of `slot` and adds its builtin to `m` as `name`,
// `forward` calling the target. Throws std::logic_error for a slot used twice.
void addModuleFunction(pybind11::module_& m, const char* name, pybind11::cpp_function function,
                       ModuleFunction& slot, PyCFunctionFastWithKeywords forward);

template <auto Function>
ModuleFunction& moduleFunctionOf() {
    static ModuleFunction slot;
    return slot;
}

template <auto Function>
PyObject* forwardTo(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(moduleFunctionOf<Function>().target, args, static_cast<std::size_t>(nargsf),
                               kwnames);
}

}  // namespace detail

// Adds the module function `name` to `m`, calling `Function` (a function, or a
// lambda without captures converted to one) with the pybind11 arguments,
// defaults and docstring in `extra`: as pybind11::cpp_function(Function,
// name, scope(m), extra...) would, as a plain function of the module.
template <auto Function, typename... Extra>
void defineModuleFunction(pybind11::module_& m, const char* name, Extra&&... extra) {
    detail::addModuleFunction(m, name,
                              pybind11::cpp_function(Function, pybind11::name(name), pybind11::scope(m),
                                                     std::forward<Extra>(extra)...),
                              detail::moduleFunctionOf<Function>(), &detail::forwardTo<Function>);
}

}  // namespace phonalis::python
