#pragma once

// phonalis.Channel, the C++ channel roles as a Python IntEnum, and the
// `layout` and `role` arguments that give channels their roles.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "phonalis/types.hpp"

namespace phonalis::python {

// One role: a phonalis.Channel or an int 0 to 255 (codes outside the table
// weigh 1.0). `argument` names it in the error.
Channel roleArgument(pybind11::handle role, const std::string& argument);

// The roles of every channel, from the `layout` argument: None (the default
// roles, an empty list), a layout name ("5.1", "0+5+0", ...) or comma-separated
// BS.2051 labels, a sequence of labels, or a sequence of one role per channel.
std::vector<Channel> layoutArgument(const pybind11::object& layout, int channels);

// The roles and, for a named or labelled layout, the short name of every
// channel ("L", "Rs", "LFE", ...; empty for roles and the defaults). A
// negative `channels` accepts any count (files, whose count is known later).
struct LayoutChoice {
    std::vector<Channel> roles;
    std::vector<std::string> labels;
};
LayoutChoice layoutChoice(const pybind11::object& layout, int channels);

}  // namespace phonalis::python
