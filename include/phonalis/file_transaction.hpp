#pragma once

// Writing a user's file so that nothing can be lost: the new contents go to a
// temporary file beside the target, are checked and flushed, and replace the
// target in one rename. A signal, a full disk or `kill -9` leaves either the
// old file or the new one, never a mixture.

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "phonalis/export.hpp"

namespace phonalis {

// A write given up before its commit because its cancel flag was set: the
// target is as it was.
class PHONALIS_API WriteCancelled : public std::runtime_error {
public:
    WriteCancelled() : std::runtime_error("write cancelled") {}
};

// What a replaced file keeps of the one it replaces (permissions and owner
// always, the owner where the process may set it).
struct PHONALIS_API ReplaceOptions {
    // The replaced file's access and modification times; false gives the
    // time of the write.
    bool keepTimes = true;
};

// One write of the file `target`. The constructor creates an empty temporary
// file in the target's folder (after symbolic links are followed, so that a
// link keeps pointing at the file it names), named "." + at most the first 32
// bytes of the target's name + ".phonalis-XXXXXX.tmp": at most 53 bytes, so
// any legal target name works, and a temporary that `kill -9` leaves behind
// says whose it was. The caller writes it through descriptor() or by
// temporaryPath(), checks it, and calls commit(); an uncommitted write is
// undone by rollback() or the destructor, which remove the temporary.
//
// Throws std::system_error (a std::runtime_error) when the temporary cannot
// be created, its message the system's reason ("Permission denied").
class PHONALIS_API FileTransaction {
public:
    explicit FileTransaction(const std::string& target);
    ~FileTransaction();
    FileTransaction(const FileTransaction&) = delete;
    FileTransaction& operator=(const FileTransaction&) = delete;

    // The file that commit() replaces or creates (symbolic links followed).
    const std::string& target() const noexcept { return target_; }
    const std::string& temporaryPath() const noexcept { return temporary_; }
    // The temporary, open for reading and writing; -1 after commit or rollback.
    int descriptor() const noexcept { return fd_; }

    // Makes the temporary the target: flushes its data to the disk (fsync),
    // gives it the permissions, the owner (where the process may) and, with
    // options.keepTimes, the access and modification times of the file it
    // replaces, closes it, renames it onto the target with every signal held
    // off (SignalHold), and flushes the folder. Throws std::runtime_error
    // naming the step that failed ("flushing failed: No space left on
    // device"); the target is then untouched and the temporary removed. A
    // folder that cannot be flushed after the rename is no error: see
    // folderFlushError().
    void commit(const ReplaceOptions& options = {});
    // Removes the temporary of an uncommitted write.
    void rollback() noexcept;
    // After commit(): why the folder could not be flushed (the new file is in
    // place, but a power loss may still bring the old one back); empty when
    // it was.
    const std::string& folderFlushError() const noexcept { return folderError_; }

    // Removes the temporary of every uncommitted write of the process, for a
    // signal handler about to end it; async-signal-safe. Does nothing and
    // returns false while a SignalHold is in force anywhere in the process
    // (a write that must not be cut is under way).
    static bool removeTemporaries() noexcept;

private:
    std::string target_;
    std::string temporary_;
    std::string folderError_;
    int fd_ = -1;
    int slot_ = -1;
};

// Every signal that can be blocked is held off in the calling thread while a
// SignalHold exists, and delivered when the last one ends; meanwhile
// FileTransaction::removeTemporaries() does nothing. For the steps that must
// not be cut: a rename, a write in place.
class PHONALIS_API SignalHold {
public:
    SignalHold();
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

    // True while any SignalHold exists in the process.
    static bool active() noexcept;

private:
    sigset_t saved_;  // the thread's signal mask before
};

// Copies the bytes of the file `from` to the descriptor `to` (from its
// current offset), in chunks; after each one *cancel is read and, once true,
// WriteCancelled is thrown. Throws std::runtime_error with the reason.
PHONALIS_API void copyFileContents(const std::string& from, int to, const std::atomic<bool>* cancel = nullptr);

// Flushes the folder holding `path` (after a rename or an unlink in it);
// returns the reason when it cannot be flushed, empty when it was or the file
// system does not flush folders.
PHONALIS_API std::string flushFolderOf(const std::string& path);

}  // namespace phonalis
