/*
 * Turns the Python `layout` and role arguments into C++ channel roles, and reports channels that
 * the roles leave unmeasured. layoutChoice does the parsing and checks the channel count; its
 * LayoutChoice then feeds layoutName and unmeasuredOf, which describe a result. The warning
 * functions call into Python, so they have to run while the interpreter lock is held. The file
 * also exposes the role enumeration itself, whose members pass the same integer check as plain
 * ints.
 */
#include "channel_roles.hpp"

#include <pybind11/native_enum.h>

#include <string>

#include "arguments.hpp"
#include "bindings.hpp"
#include "phonalis/channel_layout.hpp"

namespace py = pybind11;

namespace phonalis::python {

Channel roleArgument(py::handle role, const std::string& argument) {
    // bool is a subclass of int in Python, so without the second test True would pass as role 1.
    // Members of the bound Channel pass because an IntEnum member is an int.
    if (!py::isinstance<py::int_>(role) || py::isinstance<py::bool_>(role)) {
        throw py::type_error(argument + " must be a phonalis.Channel role or an int, got " +
                             py::str(py::type::of(role).attr("__name__")).cast<std::string>());
    }
    const long long value = role.cast<long long>();
    // The range is tested on the wide value, before the cast to the enumeration. Any code from 0
    // to 255 goes through, whether or not the enumeration names it; 256 and -1 raise.
    if (value < 0 || value > 255) {
        throwOutOfRange(argument.c_str(), "a phonalis.Channel role, 0 to 255", std::to_string(value));
    }
    return static_cast<Channel>(value);
}

std::vector<Channel> layoutArgument(const py::object& layout, int channels) {
    return layoutChoice(layout, channels).roles;
}

// The forms are tried in a fixed order: None, str, then sequence. A str is itself a Python
// sequence, so testing for sequences first would take "5.1" for three separate entries.
LayoutChoice layoutChoice(const py::object& layout, int channels) {
    if (layout.is_none()) {
        return {};
    }
    // Shared by layout names and label lists, which both end as a ChannelLayout. A six-channel
    // layout for two channels raises "layout 5.1 has 6 channels, not 2"; a negative count skips
    // the comparison.
    const auto mustMatch = [channels](const ChannelLayout& named) {
        if (channels >= 0 && named.channels() != channels) {
            throw py::value_error("layout " + named.name() + " has " + std::to_string(named.channels()) +
                                  " channels, not " + std::to_string(channels));
        }
        return LayoutChoice{named.roles(), named.shortNames(), named, true};
    };
    if (py::isinstance<py::str>(layout)) {
        return mustMatch(ChannelLayout::parse(layout.cast<std::string>()));  // std::invalid_argument: ValueError
    }
    if (!py::isinstance<py::sequence>(layout)) {
        throw py::type_error("layout must be a layout name, a sequence of BS.2051 labels or of phonalis.Channel "
                             "roles, got " +
                             py::str(py::type::of(layout).attr("__name__")).cast<std::string>());
    }
    const auto items = py::reinterpret_borrow<py::sequence>(layout);
    // The first entry decides how the whole sequence is read. After a leading label every entry
    // must be a str; otherwise all go to roleArgument, which refuses a str. An empty sequence has
    // no first entry and falls through to the role count check.
    if (items.size() > 0 && py::isinstance<py::str>(items[0])) {
        std::string labels;
        for (std::size_t c = 0; c < items.size(); ++c) {
            if (!py::isinstance<py::str>(items[c])) {
                throw py::type_error("layout[" + std::to_string(c) +
                                     "] must be a BS.2051 label like the other entries, got " +
                                     py::str(py::type::of(items[c]).attr("__name__")).cast<std::string>());
            }
            // The labels are joined into the comma-separated form that the layout parser takes:
            // "L", "R", "C" become "L,R,C".
            labels += (c ? "," : "") + items[c].cast<std::string>();
        }
        return mustMatch(ChannelLayout::fromLabels(labels));
    }
    // Roles are matched to channels by position, so three roles for two channels raise.
    if (channels >= 0 && static_cast<long long>(items.size()) != channels) {
        throw py::value_error("layout must give one role per channel (" + std::to_string(channels) + "), got " +
                              std::to_string(items.size()));
    }
    LayoutChoice choice;
    choice.given = true;
    choice.roles.reserve(items.size());
    for (std::size_t c = 0; c < items.size(); ++c) {
        // The index goes into the name, so a bad third entry is reported as layout[2].
        choice.roles.push_back(roleArgument(items[c], "layout[" + std::to_string(c) + "]"));
    }
    return choice;
}

std::optional<std::string> layoutName(const LayoutChoice& choice) {
    if (choice.layout) {
        return choice.layout->name();
    }
    return std::nullopt;
}

std::vector<int> unmeasuredOf(const LayoutChoice& choice, int channels) {
    // A named layout answers for itself, and `channels` is not used; otherwise the answer is
    // worked out from the roles, where an empty list stands for the defaults.
    return choice.layout ? choice.layout->unmeasuredChannels() : unmeasuredChannels(choice.roles, {}, channels);
}

void warnUnmeasured(const std::vector<int>& unmeasured, int channels, const std::string& where) {
    const std::string message =
        where + (unmeasured.size() == 1 ? "channel " : "channels ") + channelNumbers(unmeasured) + " of " +
        std::to_string(channels) + (unmeasured.size() == 1 ? " is" : " are") +
        " not measured: without layout= the default roles measure six channels at most (L, R, C, LFE, Ls, Rs); "
        "give the layout, for instance layout=\"7.1\", BS.2051 labels or phonalis.Channel roles";
    // A nonzero return means a warning filter turned the warning into an exception that Python
    // already holds; throwing error_already_set carries it out through the C++ frames.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

void warnIfDefaultsLeaveOut(int channels) {
    const std::vector<int> unmeasured = unmeasuredChannels({}, {}, channels);
    if (!unmeasured.empty()) {
        warnUnmeasured(unmeasured, channels);
    }
}

void bindChannel(py::module_& m) {
    // native_enum creates the Python class in finalize(), so that call has to come after the last
    // value.
    py::native_enum<Channel>(m, "Channel", "enum.IntEnum",
                             "The role of one input channel, which sets its weight in the loudness.\n"
                             "\n"
                             "Roles weigh 1.0 (front and centre channels), 1.41 (surround channels)\n"
                             "or 2.0; UNUSED channels are not measured at all. Any int 0 to 255 is\n"
                             "accepted where a role is asked for; codes not listed weigh 1.0. The values\n"
                             "are those of the C++ enumeration phonalis::Channel.")
        .value("UNUSED", Channel::Unused, "Not measured (for instance the LFE channel).")
        .value("LEFT", Channel::Left, "Front left, weight 1.0.")
        .value("RIGHT", Channel::Right, "Front right, weight 1.0.")
        .value("CENTER", Channel::Center, "Front centre, weight 1.0.")
        .value("LEFT_SURROUND", Channel::LeftSurround, "Left surround, weight 1.41.")
        .value("RIGHT_SURROUND", Channel::RightSurround, "Right surround, weight 1.41.")
        .value("DOUBLE_WEIGHT", Channel::DoubleWeight, "Weight 2.0.")
        .value("UNIT_WEIGHT_A", Channel::UnitWeightA, "Weight 1.0.")
        .value("UNIT_WEIGHT_B", Channel::UnitWeightB, "Weight 1.0.")
        .value("SURROUND_WEIGHT_A", Channel::SurroundWeightA, "Weight 1.41.")
        .value("SURROUND_WEIGHT_B", Channel::SurroundWeightB, "Weight 1.41.")
        .value("SURROUND_WEIGHT_C", Channel::SurroundWeightC, "Weight 1.41.")
        .value("SURROUND_WEIGHT_D", Channel::SurroundWeightD, "Weight 1.41.")
        .finalize();
}

}  // namespace phonalis::python
