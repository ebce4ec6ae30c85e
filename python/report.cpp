// report(): the library's QC page (phonalis/qc_report.hpp) of measured files.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bindings.hpp"
#include "measurement.hpp"
#include "module_functions.hpp"
#include "phonalis/qc_report.hpp"
#include "preset_arguments.hpp"

namespace py = pybind11;

namespace phonalis::python {

namespace {

// Copies everything the page needs into C++ values while the GIL is held, then writes the page
// without it. One item of the wrong type throws before anything is written.
void report(const py::iterable& measurements, const py::object& path, const py::object& preset,
            const py::object& album) {
    std::vector<ReportFile> files;
    std::size_t arrays = 0;
    for (const py::handle item : measurements) {
        if (!py::isinstance<Measurement>(item)) {
            throw py::type_error("measurements must be phonalis.Measurement objects");
        }
        const Measurement& m = item.cast<const Measurement&>();
        ReportFile f;
        f.path = m.file;
        // An empty path marks samples measured from an array. The counter moves only here, so
        // file, array, file, array are listed with the names "array 1" and "array 2" for the
        // second and fourth.
        if (f.path.empty()) {
            f.path = "array " + std::to_string(++arrays);
            f.fingerprintError = "not a file";
        }
        // A failed measurement passes on its error alone; its result stays default-constructed.
        if (m.error.empty()) {
            f.result = m.result;
        } else {
            f.error = m.error;
        }
        files.push_back(std::move(f));
    }
    // Must live until writeReport returns: settings.preset is a bare pointer to what
    // presetArgument returns, which may lie in this holder.
    std::optional<Preset> holder;
    ReportSettings settings;
    settings.tool = std::string("phonalis ") + PHONALIS_VERSION + " (Python module)";
    settings.commandLine = "phonalis.report from Python";
    settings.preset = preset.is_none() ? nullptr : &presetArgument(preset, holder);
    std::optional<ProgrammeResult> albumFigures;
    if (!album.is_none()) {
        albumFigures = judgedFigures(album, "album");
        settings.tracksOfAlbum = true;
    }
    // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 thread; 32
    // becomes 8.
    settings.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    // os.fsencode accepts str, bytes and os.PathLike. It runs Python code, so it must come before
    // the GIL is released.
    const std::string target = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    // No Python object may be touched from here on. The destructor takes the GIL back, also when
    // writeReport throws, so the exception can be translated.
    py::gil_scoped_release release;
    writeReport(target, std::move(files), albumFigures ? &*albumFigures : nullptr, settings);
}

}  // namespace

void bindReport(py::module_& m) {
    defineModuleFunction<&report>(
        m, "report", py::arg("measurements"), py::arg("path"),
        py::arg("preset") = py::none(), py::arg("album") = py::none(),
        "Write the QC report of measurements (of measure_file or measure_files) to path: one "
        "self-contained HTML page, the one phonalis-scan --report writes, with each file's figures, "
        "verdict against preset (a phonalis.Preset or a built-in preset's name), size and SHA-256, "
        "and loudness graph (from the curves of curves=True), and the album's figures and verdict "
        "when album is given (the files are then judged as its tracks). Written to a temporary "
        "beside path, read back, flushed and renamed onto it; RuntimeError with the reason when "
        "it cannot be written (path is then as it was).");
}

}  // namespace phonalis::python
