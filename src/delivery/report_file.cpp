// Writing the QC report: the inputs' fingerprints, then the page as a file
// transaction (temporary beside the target, read back, flushed, renamed).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/file_transaction.hpp"
#include "phonalis/qc_report.hpp"

namespace phonalis {

namespace {

// Fingerprints every file that has none and no reason for none, `threads` at a time.
void takeFingerprints(std::vector<ReportFile>& files, unsigned threads, const std::atomic<bool>* stop) {
    // Workers draw indices from this counter, so no two of them touch the same element and the
    // vector needs no lock.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto work = [&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
            ReportFile& f = files[i];
            if (f.fingerprint || !f.fingerprintError.empty()) {
                continue;
            }
            if (f.path == "-") {
                f.fingerprintError = "standard input";
                continue;
            }
            try {
                f.fingerprint = fingerprintFile(f.path, stop);
            } catch (const MeasurementStopped&) {
                // Handled apart from other failures so that a stop is not recorded as this file's
                // error. It is passed on through a flag, because an exception that leaves a
                // thread's function ends the program.
                stopped = true;
                return;
            } catch (const std::exception& e) {
                f.fingerprintError = e.what();
            }
        }
    };
    std::vector<std::jthread> pool;
    // The calling thread counts as one worker: 8 threads and 3 files start two more, and a setting
    // of 0 still leaves the caller to do the work.
    const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(files.size())));
    for (unsigned t = 1; t < count; ++t) {
        pool.emplace_back(work);
    }
    work();
    pool.clear();  // joined
    if (stopped) {
        throw MeasurementStopped();
    }
}

// write may accept fewer bytes than it was given, so the part taken is dropped and the rest tried
// again. A call interrupted by a signal is repeated.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Reads from offset 0 with pread, because the descriptor's own position is at the end after
// writeAll.
std::string readBack(int fd) {
    std::string bytes;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof(buffer), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

void writeReport(const std::string& path, std::vector<ReportFile> files, const ProgrammeResult* album,
                 const ReportSettings& settings) {
    struct stat st {};
    // A path that does not exist yet passes. Anything present that is not a regular file is
    // refused before time is spent on checksums.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error(S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file");
    }
    // Has to come before reportPage, which prints the fingerprints. `files` is a copy, so the
    // caller's list stays as it was.
    takeFingerprints(files, settings.threads, settings.stop);
    const std::string page = reportPage(files, album, settings);
    FileTransaction write(path);
    writeAll(write.descriptor(), page);
    if (readBack(write.descriptor()) != page) {
        throw std::runtime_error("the report read back differs from the report written");
    }
    // The last point at which a stop request is honoured; after it, the commit puts the new report
    // in place.
    if (settings.stop != nullptr && settings.stop->load()) {
        throw MeasurementStopped();
    }
    ReplaceOptions options;
    options.keepTimes = false;  // a new report is new
    write.commit(options);
}

}  // namespace phonalis
