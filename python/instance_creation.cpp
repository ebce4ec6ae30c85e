/*
 * Replaces __new__ on bound classes, either with a function that allocates the instance and runs
 * the bound __init__ at once, or with one that raises TypeError. Both take the finished class,
 * because buildInNew looks up the __init__ that binding put there.
 */
#include "instance_creation.hpp"

#include <string>

namespace py = pybind11;

namespace phonalis::python {

namespace {

std::string qualifiedName(py::handle cls) {
    return py::str(cls.attr("__module__")).cast<std::string>() + "." +
           py::str(cls.attr("__qualname__")).cast<std::string>();
}

// Whether a Python class between `cls` and `bound` (in the method resolution
// order) defines __init__.
bool ownInit(py::handle cls, py::handle bound) {
    // The order runs from the most derived class to `bound`. Each class's own __dict__ is
    // searched, since an attribute lookup would also find inherited __init__ methods.
    for (const py::handle type : cls.attr("__mro__")) {
        if (type.is(bound)) {
            return false;
        }
        if (type.attr("__dict__").contains("__init__")) {  // a mappingproxy
            return true;
        }
    }
    return false;
}

}  // namespace

void buildInNew(py::handle cls) {
    const py::object bound = py::reinterpret_borrow<py::object>(cls);
    const py::object init = bound.attr("__dict__")["__init__"];
    const py::cpp_function construct(
        [bound, init](const py::type& type, const py::args& args, const py::kwargs& kwargs) {
            // Without this check, __new__ called with an unrelated type would allocate an instance
            // of that type and run the wrong __init__ on it.
            if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()),
                                  reinterpret_cast<PyTypeObject*>(bound.ptr()))) {
                throw py::type_error(qualifiedName(bound) + ".__new__(" + qualifiedName(type) + "): " +
                                     qualifiedName(type) + " is not a subtype of " + qualifiedName(bound));
            }
            py::object self = py::reinterpret_steal<py::object>(
                py::detail::make_new_instance(reinterpret_cast<PyTypeObject*>(type.ptr())));
            if (!self) {
                throw py::error_already_set();
            }
            if (!ownInit(type, bound)) {
                init(self, *args, **kwargs);
            }
            return self;
        },
        py::name("__new__"), py::arg("cls"));
    // Python passes the class to __new__ explicitly, hence the staticmethod.
    cls.attr("__new__") = py::staticmethod(construct);
}

void refuseNew(py::handle cls, const char* madeBy) {
    const std::string message = qualifiedName(cls) + " cannot be created directly: " + madeBy;
    const py::cpp_function refuse(
        [message](const py::args&, const py::kwargs&) -> py::object { throw py::type_error(message); },
        py::name("__new__"));
    cls.attr("__new__") = py::staticmethod(refuse);
}

}  // namespace phonalis::python
