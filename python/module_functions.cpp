#include "module_functions.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace py = pybind11;

namespace phonalis::python {

namespace {

constexpr std::size_t maxFunctions = 24;

// The module is initialised once per process (it does not support several
// interpreters), so the functions live for the whole process.
std::array<PyObject*, maxFunctions> targets{};
std::array<PyMethodDef, maxFunctions> definitions{};
std::array<std::string, maxFunctions> docs{};
std::size_t defined = 0;

template <std::size_t N>
PyObject* forward(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(targets[N], args, static_cast<std::size_t>(nargsf), kwnames);
}

template <std::size_t... N>
constexpr std::array<PyCFunctionFastWithKeywords, sizeof...(N)> forwarders(std::index_sequence<N...>) {
    return {&forward<N>...};
}

constexpr auto forwarderOf = forwarders(std::make_index_sequence<maxFunctions>{});

}  // namespace

void defineModuleFunction(py::module_& m, const char* name, py::cpp_function function) {
    if (defined == maxFunctions) {
        throw std::logic_error("defineModuleFunction: more functions than maxFunctions");
    }
    const std::size_t n = defined++;
    docs[n] = py::str(function.attr("__doc__")).cast<std::string>();
    targets[n] = function.release().ptr();
    definitions[n] = {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forwarderOf[n])),
                      METH_FASTCALL | METH_KEYWORDS, docs[n].c_str()};
    py::object builtin =
        py::reinterpret_steal<py::object>(PyCFunction_NewEx(&definitions[n], m.ptr(), m.attr("__name__").ptr()));
    if (!builtin) {
        throw py::error_already_set();
    }
    m.add_object(name, builtin);
}

}  // namespace phonalis::python
