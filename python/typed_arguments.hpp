/*
 * Carries Python objects through pybind11 unconverted while giving each a precise type in
 * signatures. A Name struct holds the text, Typed makes a distinct C++ type of it, and the
 * type_caster at the end connects that type to pybind11 for arguments and results alike. Since
 * loading accepts whatever object comes, a function taking such an argument has to check value
 * itself.
 */
#pragma once

// Arguments that the bindings check themselves (samples, layouts, modes,
// roles, paths), taken as they come but shown in signatures and help() with
// the Python types they accept instead of "object".

#include <pybind11/pybind11.h>

namespace phonalis::python {

// Name is only a tag: two instantiations hold the same thing but are unrelated types, so each can
// show its own text.
template <typename Name>
struct Typed {
    pybind11::object value;
};

struct SamplesName {
    static constexpr auto text = pybind11::detail::const_name("numpy.typing.ArrayLike");
};
struct LayoutName {
    static constexpr auto text = pybind11::detail::const_name(
        "str | collections.abc.Sequence[str] | collections.abc.Sequence[phonalis.Channel | int] | None");
};
struct ModeName {
    static constexpr auto text = pybind11::detail::const_name("phonalis.Mode | int | None");
};
struct RoleName {
    static constexpr auto text = pybind11::detail::const_name("phonalis.Channel | int");
};
struct PathName {
    static constexpr auto text = pybind11::detail::const_name("str | bytes | os.PathLike");
};
struct PathsName {
    static constexpr auto text =
        pybind11::detail::const_name("collections.abc.Iterable[str | bytes | os.PathLike]");
};
struct TracksName {
    static constexpr auto text = pybind11::detail::const_name("collections.abc.Sequence[int] | str | None");
};
struct ArraysName {
    static constexpr auto text = pybind11::detail::const_name("collections.abc.Iterable[numpy.typing.ArrayLike]");
};

struct NormalizedName {
    static constexpr auto text = pybind11::detail::const_name("phonalis.Normalized");
};

using SamplesArg = Typed<SamplesName>;
using NormalizedResult = Typed<NormalizedName>;
using LayoutArg = Typed<LayoutName>;
using ModeArg = Typed<ModeName>;
using RoleArg = Typed<RoleName>;
using PathArg = Typed<PathName>;
using PathsArg = Typed<PathsName>;
using ArraysArg = Typed<ArraysName>;
using TracksArg = Typed<TracksName>;

}  // namespace phonalis::python

namespace pybind11::detail {

template <typename Name>
struct type_caster<phonalis::python::Typed<Name>> {
    // The macro declares the caster's own member named value, of type Typed, hence value.value in
    // load().
    PYBIND11_TYPE_CASTER(phonalis::python::Typed<Name>, Name::text);

    // Succeeds even for None, so pybind11 itself raises no TypeError for these arguments.
    // Borrowing adds a reference, which keeps the object alive during the call.
    bool load(handle src, bool /*convert*/) {
        value.value = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const phonalis::python::Typed<Name>& src, return_value_policy, handle) {
        // pybind11 expects a new reference here; without the increment, destroying src could free
        // the object being returned.
        return src.value.inc_ref();
    }
};

}  // namespace pybind11::detail
