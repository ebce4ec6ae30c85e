// presets(), Preset, Verdict, check() and check_album(): the library's
// delivery presets and verdicts (phonalis/delivery.hpp).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "measurement.hpp"
#include "module_functions.hpp"
#include "phonalis/delivery.hpp"
#include "preset_arguments.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace phonalis::python {

namespace {

// Carries delivery presets and verdicts between Python and the library. Presets built from
// keywords, a dict or a pickle all become JSON text and go through the library's own parser, so
// the same rules apply to each; presetDict is the way back and also serves equality and pickling.
// To judge, presetArgument resolves the preset, judgedFigures turns a Measurement or mapping into
// a ProgrammeResult with NaN for what is not known, the library decides, and verdictOf wraps the
// answer. bindPresets must have set Verdict on the module before a verdict can be returned.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// The keys of a preset file, in the order as_dict() gives them.
py::dict presetDict(const Preset& p) {
    // Has to stay readable by presetFromDict, since as_dict() and pickling rely on the round trip.
    // Limits that are not set are left out rather than given as None.
    py::dict d;
    d["name"] = p.name;
    if (!p.description.empty()) {
        d["description"] = p.description;
    }
    if (!p.source.empty()) {
        d["source"] = p.source;
    }
    // Writes the key only for a limit that is set; a limit of 0.0 is set and is written.
    auto put = [&](const char* key, const std::optional<double>& value) {
        if (value) {
            d[key] = *value;
        }
    };
    put("integrated_lufs", p.target);
    // A tolerance means something only around a target. Without one the key is left out, so two
    // presets differing only in an unused tolerance compare equal.
    if (p.target) {
        d["tolerance_lu"] = p.tolerance;
    }
    put("min_integrated_lufs", p.minIntegrated);
    put("max_integrated_lufs", p.maxIntegrated);
    put("max_true_peak_dbtp", p.maxTruePeak);
    put("max_shortterm_lufs", p.maxShortterm);
    put("max_momentary_lufs", p.maxMomentary);
    put("min_loudness_range_lu", p.minLoudnessRange);
    put("max_loudness_range_lu", p.maxLoudnessRange);
    // Only this album rule is written as a flag; the loudest-track figure has its own key below,
    // and judging each file separately adds none.
    if (p.albumRule == AlbumRule::AlbumIntegrated) {
        d["album_normalised"] = true;
    }
    put("album_loudest_track_lufs", p.albumLoudestTrack);
    return d;
}

// A dict of preset-file keys as the JSON text the library reads: None is a
// key not given; numbers become floats, and anything JSON cannot hold (an
// infinity, an object) its repr, which the library then names as a value of
// the wrong type.
std::string presetJson(const py::dict& fields) {
    // A new dict, so the caller's own is left unchanged.
    py::dict clean;
    // The abstract number type takes in int, float, Fraction and other registered real types, not
    // just float.
    const py::object real = py::module_::import("numbers").attr("Real");
    for (const auto& [key, value] : fields) {
        if (value.is_none()) {
            continue;
        }
        // Must come before the number test: a Python bool is also a Real, and
        // album_normalised=True would otherwise reach the library as 1.0.
        if (py::isinstance<py::bool_>(value) || py::isinstance<py::str>(value)) {
            clean[key] = value;
        } else if (py::isinstance(value, real)) {
            const double number = value.cast<double>();
            // An int such as -24 becomes -24.0. Infinity becomes the string "inf", because
            // json.dumps would write a bare Infinity, which is not valid JSON.
            clean[key] = std::isfinite(number) ? py::object(py::float_(number)) : py::object(py::repr(value));
        } else {
            // A list [1] becomes the string "[1]", and an object that json.dumps would refuse with
            // a TypeError becomes text the library can quote in its message.
            clean[key] = py::repr(value);
        }
    }
    // Keys are passed on as given; judging them is left to presetFromJson.
    return py::module_::import("json").attr("dumps")(clean).cast<std::string>();
}

// The constructor, from_dict and unpickling all come through here, so none of them can make a
// preset that skips the library's parsing.
Preset presetFromDict(const py::dict& fields) {
    return presetFromJson(presetJson(fields), "preset", "preset given from Python");
}

// The strings are what album_rule returns in Python, so scripts may compare against them. There is
// no default label, which lets compilers warn when an enumerator is added without a name; the last
// return covers a value outside the enumeration.
const char* albumRuleName(AlbumRule rule) {
    switch (rule) {
        case AlbumRule::EachFile:
            return "each_file";
        case AlbumRule::AlbumIntegrated:
            return "album_normalised";
        case AlbumRule::LoudestTrack:
            return "loudest_track";
    }
    return "each_file";
}

py::object verdictOf(const Verdict& v) {
    // Sized up front and filled by index, as tuples cannot grow; a verdict without reasons gives
    // an empty tuple.
    py::tuple reasons(v.reasons.size());
    for (std::size_t i = 0; i < v.reasons.size(); ++i) {
        reasons[i] = py::str(v.reasons[i]);
    }
    // The type is looked up on the imported module at each call, so no Python object has to be
    // held in a C++ static.
    return py::module_::import("phonalis").attr("Verdict")(v.preset, v.pass, reasons);
}

// A figure of a mapping: NaN (not known) when missing or None.
double figure(const py::handle& mapping, const char* key) {
    // Asked first because __getitem__ raises KeyError for an absent key. Going through the Python
    // methods makes this work for any mapping, not only dict.
    if (!py::cast<bool>(mapping.attr("__contains__")(key))) {
        return notANumber;
    }
    const py::object value = mapping.attr("__getitem__")(key);
    return value.is_none() ? notANumber : value.cast<double>();
}

}  // namespace

// A Measurement is tried first and its result returned as a copy; anything else must be a mapping,
// read key by key. Either form is refused if it carries an error, so a failed file cannot be
// judged as though its figures were merely unknown.
ProgrammeResult judgedFigures(const py::handle& measured, const char* argument) {
    if (py::isinstance<Measurement>(measured)) {
        const Measurement& m = measured.cast<const Measurement&>();
        if (!m.error.empty()) {
            throw py::value_error(std::string(argument) + " was not measured: " + m.error);
        }
        return m.result;
    }
    // The abstract Mapping type accepts dict and its relatives; a list of pairs gets the
    // TypeError.
    if (!py::isinstance(measured, py::module_::import("collections.abc").attr("Mapping"))) {
        throw py::type_error(std::string(argument) + " must be a phonalis.Measurement or a mapping of its figures");
    }
    // Rows may carry an error column for every file, so the key alone does not mean failure: None
    // or an empty string counts as measured.
    if (py::cast<bool>(measured.attr("__contains__")("error"))) {
        const py::object error = measured.attr("__getitem__")("error");
        if (!error.is_none() && PyObject_IsTrue(error.ptr()) == 1) {
            throw py::value_error(std::string(argument) + " was not measured: " + py::str(error).cast<std::string>());
        }
    }
    ProgrammeResult r;
    // The library's field table pairs each key with a member pointer, so a figure added to that
    // table is read here without a change. Keys not in the table are ignored.
    for (const ProgrammeField& field : programmeFields()) {
        r.*field.value = figure(measured, field.key);
    }
    return r;
}

// The reference points either into the Python object or into holder, so the caller must keep both
// alive while using it. A Preset is used in place and holder stays as it was.
const Preset& presetArgument(const py::handle& preset, std::optional<Preset>& holder) {
    if (py::isinstance<Preset>(preset)) {
        return preset.cast<const Preset&>();
    }
    if (!py::isinstance<py::str>(preset)) {
        throw py::type_error("preset must be a phonalis.Preset or the name of a built-in preset");
    }
    const std::string name = preset.cast<std::string>();
    if (const Preset* known = presetNamed(name)) {
        // Copied, so the returned reference depends only on the caller's holder.
        holder = *known;
        return *holder;
    }
    std::string names;
    for (const Preset& p : builtInPresets()) {
        // The separator goes before every name but the first, giving "a, b, c".
        names += (names.empty() ? "" : ", ") + p.name;
    }
    throw py::value_error("unknown preset \"" + name + "\"; known: " + names);
}

// Returns by value, so each call from Python builds a new list that the caller may change freely.
std::vector<Preset> presetList() { return builtInPresets(); }

namespace {

// Both sets of figures are local copies, which keeps the album pointer valid for the whole library
// call. The library function is called with its namespace because the plain name would find this
// wrapper first.
py::object check(const py::object& measured, const py::object& preset, const py::object& album) {
    std::optional<Preset> holder;
    const Preset& p = presetArgument(preset, holder);
    const ProgrammeResult figures = judgedFigures(measured, "measurement");
    // Without an album no pointer is passed, and the measurement is judged on its own.
    if (album.is_none()) {
        return verdictOf(phonalis::check(figures, p));
    }
    const ProgrammeResult albumFigures = judgedFigures(album, "album");
    return verdictOf(phonalis::check(figures, p, &albumFigures));
}

py::object checkAlbum(const py::object& album, const py::iterable& tracks, const py::object& preset) {
    std::optional<Preset> holder;
    const Preset& p = presetArgument(preset, holder);
    const ProgrammeResult figures = judgedFigures(album, "album");
    std::vector<ProgrammeResult> measured;
    for (const py::handle track : tracks) {
        // A Measurement that carries an error is skipped rather than handed to judgedFigures,
        // which would raise; one unreadable track thus does not prevent a verdict on the album.
        const bool failed = py::isinstance<Measurement>(track) && !track.cast<const Measurement&>().error.empty();
        if (!failed) {
            measured.push_back(judgedFigures(track, "a track"));
        }
    }
    // Addresses are taken in a second loop, once measured has stopped growing: a push_back can
    // move the elements and leave earlier pointers dangling.
    std::vector<const ProgrammeResult*> pointers;
    for (const ProgrammeResult& r : measured) {
        pointers.push_back(&r);
    }
    return verdictOf(phonalis::checkAlbum(figures, pointers, p));
}

constexpr const char* presetDoc = R"(Delivery limits a measurement is checked against.

Built-in presets come from presets() or Preset.named("ebu-r128"); house
presets from keywords, a dict or a JSON file with the keys of
phonalis-scan --preset-file: Preset(name="house", integrated_lufs=-24,
tolerance_lu=1, max_true_peak_dbtp=-2), Preset.from_dict(d),
Preset.from_file("house.json"). Limits are inclusive and decimal: a figure
exactly at a limit passes, and -23.0 with a tolerance of 0.2 lets -23.2
through. A preset that is not valid raises ValueError naming what is
wrong. Presets compare equal by their fields and pickle.)";

}  // namespace

void bindPresets(py::module_& m) {
    // The module name is given explicitly because namedtuple would otherwise derive it from the
    // calling frame; pickle needs it to find phonalis.Verdict again.
    m.attr("Verdict") = py::module_::import("collections").attr("namedtuple")(
        "Verdict", py::make_tuple("preset", "passed", "reasons"), "module"_a = "phonalis");
    m.attr("Verdict").attr("__doc__") =
        "What a preset says of a measurement: the preset's name, whether it passed, and the reasons it failed "
        "(a tuple of str, empty when it passed), as phonalis-scan --preset gives them.";

    py::class_<Preset> cls(m, "Preset", presetDoc);
    // fields refers to the same dict as limits, which was made for this call, so adding the name
    // does not touch a dict of the caller's. The name cannot clash with a keyword, as it is bound
    // to its own parameter.
    cls.def(py::init([](const std::string& name, const py::kwargs& limits) {
                py::dict fields = limits;
                fields["name"] = name;
                return presetFromDict(fields);
            }),
            py::arg("name"),
            "A house preset: the name, and any of description, source, integrated_lufs with tolerance_lu, "
            "min_integrated_lufs, max_integrated_lufs, max_true_peak_dbtp, max_shortterm_lufs, "
            "max_momentary_lufs, min_loudness_range_lu, max_loudness_range_lu, album_normalised, "
            "album_loudest_track_lufs as keywords.");
    cls.def_static("from_dict", &presetFromDict, py::arg("fields"),
                   "A preset from a dict of the keys of a preset file (None counts as not given).");
    cls.def_static(
        "from_file",
        [](const py::object& path) {
            // fsencode accepts str, bytes and PathLike, and yields the bytes the file system uses.
            return readPresetFile(py::module_::import("os").attr("fsencode")(path).cast<std::string>());
        },
        py::arg("path"), "A preset from a JSON file, read and checked as phonalis-scan --preset-file reads it.");
    cls.def_static(
        "named",
        [](const std::string& name) {
            std::optional<Preset> holder;
            // The explicit Preset makes a copy before holder goes out of scope; returning the
            // reference itself would leave it dangling.
            return Preset(presetArgument(py::str(name), holder));
        },
        py::arg("name"), "A built-in preset by name; ValueError naming the known ones for another.");
    // All fields are read-only, so a preset that passed the checks when it was made cannot be
    // altered into an invalid one from Python. Limits that are not set read as None.
    cls.def_readonly("name", &Preset::name);
    cls.def_readonly("description", &Preset::description);
    cls.def_readonly("source", &Preset::source, "The documents and their versions the limits come from.");
    cls.def_readonly("integrated_lufs", &Preset::target, "The target, with tolerance_lu either side; else None.");
    // Shows None when there is no target, in line with presetDict leaving the key out.
    cls.def_property_readonly(
        "tolerance_lu", [](const Preset& p) { return p.target ? std::optional(p.tolerance) : std::nullopt; });
    cls.def_readonly("min_integrated_lufs", &Preset::minIntegrated);
    cls.def_readonly("max_integrated_lufs", &Preset::maxIntegrated);
    cls.def_readonly("max_true_peak_dbtp", &Preset::maxTruePeak);
    cls.def_readonly("max_shortterm_lufs", &Preset::maxShortterm);
    cls.def_readonly("max_momentary_lufs", &Preset::maxMomentary);
    cls.def_readonly("min_loudness_range_lu", &Preset::minLoudnessRange);
    cls.def_readonly("max_loudness_range_lu", &Preset::maxLoudnessRange);
    cls.def_property_readonly(
        "album_rule", [](const Preset& p) { return albumRuleName(p.albumRule); },
        "How the tracks of an album are judged: \"each_file\", \"album_normalised\" (the album's loudness, not "
        "the tracks') or \"loudest_track\" (the album by its loudest track, or every track at the target).");
    cls.def_readonly("album_loudest_track_lufs", &Preset::albumLoudestTrack);
    cls.def_property_readonly("limits", &describeLimits, "The limits in one line, as --list-presets shows them.");
    cls.def("as_dict", &presetDict, "The keys of a preset file; Preset.from_dict(p.as_dict()) == p.");
    // Compares the dict forms, so description and source count as well as the limits. For another
    // type NotImplemented lets Python try the other operand, after which == ends as False rather
    // than an error.
    cls.def("__eq__", [](const Preset& a, const py::object& b) -> py::object {
        if (!py::isinstance<Preset>(b)) {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(presetDict(a).equal(presetDict(b.cast<const Preset&>())));
    });
    // Equality is by content, so presets are made unhashable: using one as a dict key or set
    // member raises TypeError.
    cls.attr("__hash__") = py::none();
    cls.def("__repr__", [](const Preset& p) {
        return "phonalis.Preset(" + py::repr(py::str(p.name)).cast<std::string>() + ": " + describeLimits(p) + ")";
    });
    // Pickled as a call of a module function with the preset's keys, checked again when unpickled.
    defineModuleFunction<&presetFromDict>(
        m, "_preset_from_dict", py::arg("fields"),
        "Rebuilds a pickled phonalis.Preset.");
    // Fetched after the function has been defined and kept by the lambda below. Pickle stores this
    // callable by module and name, so renaming it would make existing pickles unreadable.
    const py::object restore = m.attr("_preset_from_dict");
    // Returns the callable and its argument tuple, the form pickle expects; the inner make_tuple
    // is needed because the dict is one argument.
    cls.def("__reduce__", [restore](const Preset& p) { return py::make_tuple(restore, py::make_tuple(presetDict(p))); });

    defineModuleFunction<&presetList>(
        m, "presets",
        "The built-in presets: ebu-r128, ebu-r128-live, ebu-r128-s1, atsc-a85, "
        "aes-td1004, aes-td1008, aes-td1008-music, apple-podcasts, streaming.");
    defineModuleFunction<&check>(
        m, "check", py::arg("measurement"), py::arg("preset"),
        py::arg("album") = py::none(),
        "The verdict (phonalis.Verdict) of a measurement against a preset (a phonalis.Preset or a "
        "built-in preset's name). With album, the measurement is one track of it and is judged by "
        "the preset's album rule, as phonalis-scan judges the files of several: a rule that judges "
        "the album's loudness leaves the track's integrated loudness to check_album. A measurement "
        "may also be a mapping of its figures (a row of Measurement.as_dict() keys, as in the "
        "catalogue's table; a missing figure is not known). ValueError for a file that was not "
        "measured.");
    defineModuleFunction<&checkAlbum>(
        m, "check_album", py::arg("album"), py::arg("tracks"),
        py::arg("preset"),
        "The verdict of an album: its pooled figures (the album of measure_files) and its tracks' "
        "(for the loudest-track rule); tracks that were not measured are left out, as the album "
        "leaves them out.");
}

}  // namespace phonalis::python
