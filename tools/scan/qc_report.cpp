/*
 * Turns the scanner's results into the input of the library's report writer, and rebuilds the
 * command line as text a shell can read back. writeQcReport copies each file's loudness or its
 * error, then passes the list, the optional album and the settings to writeReport.
 * shellCommandLine works on its own.
 */
#include "qc_report.hpp"

#include <phonalis/qc_report.hpp>

#include "interrupt.hpp"

namespace phonalis::scan {

void writeQcReport(const std::string& path, const Report& report, const std::string& commandLine, unsigned threads) {
    std::vector<ReportFile> files;
    for (const FileResult& r : report.files) {
        ReportFile f;
        f.path = r.path;
        if (r.ok()) {
            f.result = r.loudness;
        } else {
            // An interrupted file is reported as such, whatever its error text holds.
            f.error = r.interrupted ? std::string("interrupted") : r.error;
        }
        files.push_back(std::move(f));
    }
    ReportSettings settings;
    settings.tool = std::string("phonalis-scan ") + PHONALIS_SCAN_VERSION;
    settings.commandLine = commandLine;
    settings.preset = report.preset;
    // The presence of an album decides both this flag and the pointer passed to writeReport below,
    // so the two agree.
    settings.tracksOfAlbum = report.album != nullptr;
    settings.target = report.target;
    settings.threads = threads;
    settings.stop = &interruptRequested();
    writeReport(path, std::move(files), report.album != nullptr ? &report.album->loudness : nullptr, settings);
}

std::string shellCommandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        // The program name is fixed, so the path it was started from does not appear in the text.
        const std::string arg = i == 0 ? std::string("phonalis-scan") : std::string(argv[i]);
        // An empty argument counts as not plain: unquoted it would vanish from the command.
        // Characters outside this list, spaces and non-ASCII bytes included, cause quoting.
        const bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                 "0123456789-_./=:+,@%") == std::string::npos;
        std::string quoted = arg;
        if (!plain) {
            quoted = "'";
            for (const char c : arg) {
                // Nothing can be escaped inside single quotes, so the quote is closed, an escaped
                // one added and the string reopened: it's becomes 'it'\''s'.
                quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            }
            quoted += "'";
        }
        line += (line.empty() ? "" : " ") + quoted;
    }
    return line;
}

}  // namespace phonalis::scan
