/*
 * Builds a new file under a temporary name beside its target and renames it over the target, so
 * that readers see either the old file or the complete new one. The constructor creates the
 * temporary, the caller fills it through the descriptor, and commit() puts it in place; otherwise
 * the destructor removes it. A process-wide slot table lists the temporaries for a signal handler,
 * and SignalHold keeps that handler from acting during the rename.
 */
#include "phonalis/file_transaction.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace phonalis {

namespace {

// The temporaries of uncommitted writes, for removeTemporaries() in a signal
// handler: a slot is armed once its path is complete.
constexpr int slotCount = 32;
// A slot goes from free to filling to armed and back to free. The middle state reserves it while
// its path is being copied, so the handler does not read half a path.
enum SlotState : int { freeSlot = 0, filling = 1, armed = 2 };
struct Slot {
    std::atomic<int> state{freeSlot};
    char path[PATH_MAX + 1];
};
Slot slots[slotCount];
// Counts the SignalHold objects alive in all threads; above zero, removeTemporaries() declines to
// act.
std::atomic<int> holds{0};
std::atomic<std::uint64_t> names{0};

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");

// Bytes of one copy chunk, between two looks at the cancel flag.
constexpr std::size_t chunkBytes = std::size_t{4} << 20;
// Bytes of the target's name that the temporary's name keeps.
constexpr std::size_t nameBytes = 32;

std::string reason(int error) { return std::system_category().message(error); }

[[noreturn]] void fail(const std::string& step, int error) {
    throw std::runtime_error(step + ": " + reason(error));
}

// Returns -1 when the path is too long or all 32 slots are taken. The write then goes on, only
// without removal by a signal handler, and disarm() ignores the -1.
int arm(const std::string& path) noexcept {
    if (path.size() > PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < slotCount; ++i) {
        // Reset for each slot, because a failed exchange overwrites expected with the state it
        // found.
        int expected = freeSlot;
        if (slots[i].state.compare_exchange_strong(expected, filling)) {
            std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
            // Stored after the path is complete: whoever reads armed also sees the whole path.
            slots[i].state.store(armed);
            return i;
        }
    }
    return -1;
}

void disarm(int slot) noexcept {
    if (slot >= 0) {
        slots[slot].state.store(freeSlot);
    }
}

// The first bytes of a name, cut before a UTF-8 continuation byte so that no
// character is split.
std::string prefixOf(const std::string& name) {
    if (name.size() <= nameBytes) {
        return name;
    }
    std::size_t end = nameBytes;
    // name[end] is the first byte dropped. If a three-byte character fills bytes 31 to 33, byte 32
    // is a continuation byte, so end steps back to 31 and the whole character is left out.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return name.substr(0, end);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The target with symbolic links followed, when it is one that leads to a file.
std::string resolved(const std::string& target) {
    struct stat st {};
    // Without following the link, the rename would replace the link itself and leave the file it
    // leads to unchanged. A link that cannot be resolved is returned as it stands.
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return target;
    }
    char* real = realpath(target.c_str(), nullptr);
    if (real == nullptr) {
        return target;
    }
    std::string path(real);
    std::free(real);
    return path;
}

// Six characters of [0-9a-z] that differ from call to call and process to process.
std::string randomPart() {
    // The counter separates calls and the process ID separates processes; the clock varies the
    // name between runs. A collision is still possible, and the exclusive open in the constructor
    // catches it.
    std::uint64_t x = names.fetch_add(1) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(getpid()) << 32 ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    std::string part;
    for (int i = 0; i < 6; ++i) {
        part += "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
        x /= 36;
    }
    return part;
}

}  // namespace

FileTransaction::FileTransaction(const std::string& target) : target_(resolved(target)) {
    const std::string folder = folderOf(target_);
    // The temporary shares the target's folder because rename() cannot cross file systems. For
    // /a/song.wav it starts with /a/.song.wav.phonalis- and a bare name gets no folder part.
    const std::string prefix = (target_.find('/') == std::string::npos ? std::string() : folder + "/") + "." +
                               prefixOf(nameOf(target_)) + ".phonalis-";
    for (int attempt = 0; fd_ < 0; ++attempt) {
        temporary_ = prefix + randomPart() + ".tmp";
        // Armed before it exists, so that a signal between the two still finds it.
        slot_ = arm(temporary_);
        fd_ = open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            const int error = errno;
            disarm(slot_);
            slot_ = -1;
            // Only a name already taken is tried again, up to 101 attempts in all. The name is
            // cleared because the file, if there is one, belongs to someone else.
            if (error != EEXIST || attempt == 100) {
                temporary_.clear();
                throw std::system_error(error, std::generic_category());
            }
        }
    }
}

FileTransaction::~FileTransaction() { rollback(); }

// The file is unlinked before its slot is freed, so a signal between the two still finds it. Each
// step resets its member, so a repeated call, or the destructor after a commit, does nothing.
void FileTransaction::rollback() noexcept {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    disarm(slot_);
    slot_ = -1;
}

// Works once: afterwards fd_ is -1 and a further call throws std::logic_error. Any failure up to
// and including the rename rolls back and rethrows, leaving the target's old content in place.
void FileTransaction::commit(const ReplaceOptions& options) {
    if (fd_ < 0) {
        throw std::logic_error("FileTransaction::commit: nothing to commit");
    }
    try {
        struct stat old {};
        const bool replacing = stat(target_.c_str(), &old) == 0;
        if (replacing && S_ISREG(old.st_mode)) {
            // The owner first: changing it clears the set-user-ID and set-group-ID bits.
            if (fchown(fd_, old.st_uid, old.st_gid) != 0) {
                (void)!fchown(fd_, static_cast<uid_t>(-1), old.st_gid);
            }
            if (fchmod(fd_, old.st_mode & 07777) != 0) {
                fail("keeping the permissions failed", errno);
            }
        }
        // Set after the caller's last write, since writing would move the modification time again.
        if (replacing && S_ISREG(old.st_mode) && options.keepTimes) {
            const timespec times[2] = {old.st_atim, old.st_mtim};
            if (futimens(fd_, times) != 0) {
                fail("keeping the modification time failed", errno);
            }
        }
        // The data must be on disk before the rename, or a crash could leave the target's name on
        // an incomplete file.
        if (fsync(fd_) != 0) {
            fail("flushing failed", errno);
        }
        const int fd = fd_;
        // Cleared before close() so that rollback() cannot close the same number again, which
        // another thread may have been given by then.
        fd_ = -1;
        if (close(fd) != 0 && errno != EINTR) {
            fail("closing failed", errno);
        }
        {
            // Makes the rename and the freeing of the slot one step as seen by signal handlers,
            // which would otherwise find a slot whose file has already moved.
            SignalHold hold;
            if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
                fail("renaming it into place failed", errno);
            }
            temporary_.clear();
            disarm(slot_);
            slot_ = -1;
        }
    } catch (...) {
        rollback();
        throw;
    }
    // The target has been replaced by now and nothing can be rolled back, so a failure here is
    // kept as text instead of thrown.
    folderError_ = flushFolderOf(target_);
}

// Meant for a signal handler, so it uses only lock-free atomics and unlink(). False means a hold
// was active and nothing was removed.
bool FileTransaction::removeTemporaries() noexcept {
    if (holds.load() != 0) {
        return false;
    }
    for (Slot& slot : slots) {
        if (slot.state.load() == armed) {
            unlink(slot.path);
        }
    }
    return true;
}

SignalHold::SignalHold() {
    holds.fetch_add(1);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

SignalHold::~SignalHold() {
    // The count drops before the mask is restored: a signal that waited is delivered on
    // unblocking, and its handler must no longer see this hold.
    holds.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

bool SignalHold::active() noexcept { return holds.load() != 0; }

// Writes from the current offset of the descriptor to, without emptying or rewinding it; that
// descriptor stays open for the caller.
void copyFileContents(const std::string& from, int to, const std::atomic<bool>* cancel) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fail("cannot read it", errno);
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{in};
    std::vector<char> buffer;
    bool plain = false;  // copy_file_range refused: read and write
    for (;;) {
        if (cancel != nullptr && cancel->load()) {
            throw WriteCancelled();
        }
        ssize_t n = -1;
        if (!plain) {
            // Null offsets make the kernel advance both file positions, so the read and write
            // fallback can continue from wherever this stopped.
            n = copy_file_range(in, nullptr, to, nullptr, chunkBytes, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                plain = true;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fail("copying failed", errno);
            }
        } else {
            buffer.resize(chunkBytes);
            n = read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                fail("reading it failed", errno);
            }
            // write() may take fewer bytes than offered, so the rest is offered again until the
            // chunk is done.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) {
                    continue;
                }
                if (w < 0) {
                    fail("copying failed", errno);
                }
                done += w;
            }
        }
        if (n == 0) {
            return;
        }
    }
}

std::string flushFolderOf(const std::string& path) {
    const int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return "cannot open its folder: " + reason(errno);
    }
    std::string error;
    // EINVAL and EROFS are let pass: they tell that this folder cannot be flushed, not that a
    // flush went wrong. An empty result means success.
    if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        error = "flushing its folder failed: " + reason(errno);
    }
    close(fd);
    return error;
}

}  // namespace phonalis
