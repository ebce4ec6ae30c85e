#pragma once

// How the module's classes come into being. pybind11 gives an instance room
// for its C++ object in __new__ and builds the object in __init__; an
// instance made by __new__ alone (cls.__new__(cls), or copyreg.__newobj__ in
// a crafted pickle) would hand that unbuilt memory to every method. So no
// class of the module can be had unbuilt: a class with a constructor builds
// its object in __new__ already, and a class that only the module's
// functions make refuses __new__.

#include <pybind11/pybind11.h>

namespace phonalis::python {

// `cls` (bound with a py::init) builds its object in __new__, from the
// arguments of the call, by running its __init__ there; the __init__ that
// the call runs next finds the object built and leaves it alone. A Python
// subclass that defines its own __init__ is left to it: pybind11 checks
// that it builds the object through the base's __init__.
void buildInNew(pybind11::handle cls);

// `cls` (bound without a constructor) refuses __new__ with TypeError
// "<module>.<name> cannot be created directly: <madeBy>".
void refuseNew(pybind11::handle cls, const char* madeBy);

}  // namespace phonalis::python
