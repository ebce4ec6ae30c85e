/*
 * Turns the settings into the full list of output paths and refuses the run if one of them is
 * unacceptable. Repeated inputs go first, then each kind of output adds its paths both to the plan
 * and to one shared list with a description for messages. That list is checked for clashes once it
 * is complete, and files already present are looked at last. Folders for states and copies are
 * created on the way, so planning does touch the disk.
 */
#include "plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "names.hpp"
#include "output_paths.hpp"
#include "saved_states.hpp"
#include "svg_plot.hpp"

namespace phonalis::scan {

namespace {

// The same file named twice (by device and inode: also through links or
// other spellings) is measured once: the later names are dropped with a note.
void dropRepeatedInputs(std::vector<std::string>& files) {
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::string>> seen;
    std::vector<std::string> kept;
    for (const std::string& file : files) {
        struct stat st {};
        const int status = file == "-" ? fstat(STDIN_FILENO, &st) : stat(file.c_str(), &st);
        // A name that cannot be examined, or that is a folder, is kept without comparison, so
        // naming it twice leaves it in the list twice.
        if (status == 0 && !S_ISDIR(st.st_mode)) {
            const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
            const auto first = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == id; });
            if (first != seen.end()) {
                std::fprintf(stderr, "phonalis-scan: note: %s is the same file as %s: measured once\n",
                             printable(file).c_str(), printable(first->second).c_str());
                continue;
            }
            seen.emplace_back(id, file);
        }
        kept.push_back(file);
    }
    files = std::move(kept);
}

// Where the plot (or curve CSV) of input `index` goes: `requested`, numbered
// for several inputs, or a file named after the input in an existing folder.
std::string outputPath(const std::vector<std::string>& files, const std::string& requested, std::size_t index,
                       const char* extension) {
    std::error_code ec;
    if (std::filesystem::is_directory(requested, ec)) {
        // The number keeps a/song.wav and b/song.wav apart in one folder: as inputs 1 and 3 they
        // get the endings -1.svg and -3.svg after the stem song. A single input gets no number.
        const std::string stem = std::filesystem::path(files[index]).stem().string();
        const std::string number = files.size() > 1 ? "-" + std::to_string(index + 1) : std::string();
        return (std::filesystem::path(requested) / fittedName(stem, number + extension)).string();
    }
    return plotPathFor(requested, index, files.size(), extension);
}

// One path per input for an output asked for as `requested`.
std::vector<std::string> perInput(const Settings& s, const std::string& requested, const char* extension,
                                  const std::string& what, std::vector<PlannedOutput>& planned) {
    std::vector<std::string> paths;
    // An empty `requested` means the output was not asked for; the loop then never runs and the
    // list stays empty. Otherwise path i belongs to input i.
    for (std::size_t i = 0; i < s.files.size() && !requested.empty(); ++i) {
        paths.push_back(outputPath(s.files, requested, i, extension));
        planned.push_back({paths.back(), what + printable(s.files[i])});
    }
    return paths;
}

}  // namespace

OutputPlan planOutputs(Settings& s) {
    // Must come before any path is made: the paths are numbered and stored by position in this
    // list, so dropping an input later would shift them against their files.
    dropRepeatedInputs(s.files);
    OutputPlan plan;
    std::vector<PlannedOutput> planned;
    plan.plots = perInput(s, s.plot, ".svg", "--plot: the plot of ", planned);
    plan.curves = perInput(s, s.curveCsv, ".csv", "--curve-csv: the curves of ", planned);
    if (!s.report.empty()) {
        std::error_code ec;
        if (std::filesystem::is_directory(s.report, ec)) {
            throw UsageError("--report: " + s.report + " is a folder (name the report's file, e.g. qc.html)");
        }
        plan.report = s.report;
        planned.push_back({s.report, "--report: the report"});
    }
    if (!s.saveState.empty()) {
        std::error_code ec;
        // Creates one level only, so the parent must exist. A folder already there is no error,
        // and the is_directory test covers a name taken by something else without an error code.
        std::filesystem::create_directory(s.saveState, ec);
        if (ec || !std::filesystem::is_directory(s.saveState)) {
            throw OutputError("--save-state: cannot create the folder " + printable(s.saveState) + ": " +
                              (ec ? ec.message() : std::string("a file of that name exists")));
        }
        for (std::size_t i = 0; i < s.files.size(); ++i) {
            plan.states.push_back(statePathFor(s.saveState, s.files[i]));
            planned.push_back({plan.states.back(), "--save-state: the state of " + printable(s.files[i])});
        }
    }
    // The exception type decides the kind of failure: invalid_argument derives from logic_error,
    // not runtime_error, so the two handlers do not overlap. File system exceptions are runtime
    // errors and end up as OutputError.
    try {
        plan.copies = planNormalizedCopies(s.normalize, s.files, s.preset ? &*s.preset : nullptr,
                                           s.maxTruePeakGiven ? std::optional(s.maxTruePeak) : std::nullopt,
                                           s.noTruePeak, s.reader, planned);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    } catch (const std::runtime_error& e) {
        throw OutputError(e.what());
    }
    // Runs after the last append to `planned`, and after the state and copy folders are made: a
    // new file is identified through its folder, and one in a missing folder would be left out of
    // the comparison. --force does not skip this check.
    if (const std::string clash = findOutputClash(s.files, planned); !clash.empty()) {
        throw UsageError(clash);
    }
    if (!s.force) {
        for (std::size_t i = 0; plan.copies && i < plan.copies->outputs.size(); ++i) {
            struct stat st {};
            // lstat does not follow links, so a symbolic link counts as a file in the way even
            // when its target is gone.
            if (lstat(plan.copies->outputs[i].c_str(), &st) == 0) {
                throw UsageError("--output-dir: " + plan.copies->outputs[i] + " exists and is not this run's copy of " +
                                 s.files[i] + " (--force replaces it)");
            }
        }
        // A state already there is not refused outright, unlike a copy: foreignState looks at it
        // together with its input, and only a non-empty answer stops the run.
        for (std::size_t i = 0; i < plan.states.size(); ++i) {
            if (const std::string foreign = foreignState(plan.states[i], s.files[i]); !foreign.empty()) {
                throw UsageError("--save-state: " + foreign + " (--force replaces it)");
            }
        }
    }
    if (s.tags.tag && std::find(s.files.begin(), s.files.end(), "-") != s.files.end()) {
        throw UsageError("--tag cannot tag standard input: name the file");
    }
    return plan;
}

}  // namespace phonalis::scan
