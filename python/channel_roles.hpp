#pragma once

// phonalis.Channel, the C++ channel roles as a Python IntEnum, and the
// `layout` and `role` arguments that give channels their roles.

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "phonalis/channel_layout.hpp"
#include "phonalis/types.hpp"

namespace phonalis::python {

// One role: a phonalis.Channel or an int 0 to 255 (codes outside the table
// weigh 1.0). `argument` names it in the error.
Channel roleArgument(pybind11::handle role, const std::string& argument);

// The roles of every channel, from the `layout` argument: None (the default
// roles, an empty list), a layout name ("5.1", "0+5+0", ...) or comma-separated
// BS.2051 labels, a sequence of labels, or a sequence of one role per channel.
std::vector<Channel> layoutArgument(const pybind11::object& layout, int channels);

// The roles and, for a named or labelled layout, the layout and the short
// name of every channel ("L", "Rs", "LFE", ...; empty for roles and the
// defaults). A negative `channels` accepts any count (files, whose count is
// known later).
struct LayoutChoice {
    std::vector<Channel> roles;
    std::vector<std::string> labels;
    std::optional<ChannelLayout> layout;
    bool given = false;  // layout= was not None
};
LayoutChoice layoutChoice(const pybind11::object& layout, int channels);

// What a result says of its channels: the layout's name (None for the
// default roles and for roles given one by one) and the channels, from 1,
// left out other than LFE channels, for `channels` channels.
std::optional<std::string> layoutName(const LayoutChoice& choice);
std::vector<int> unmeasuredOf(const LayoutChoice& choice, int channels);

// Warns (UserWarning) that `unmeasured` of `channels` channels are not
// measured, as for an array given without layout= that has more channels
// than the default roles measure; `where` goes in front ("3 of 10 arrays:
// "). Throws pybind11::error_already_set when warnings are errors.
void warnUnmeasured(const std::vector<int>& unmeasured, int channels, const std::string& where = {});

// warnUnmeasured when the default roles of `channels` channels leave any out
// (more than six).
void warnIfDefaultsLeaveOut(int channels);

}  // namespace phonalis::python
