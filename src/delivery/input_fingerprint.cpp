// The size and SHA-256 of an input's bytes (OpenSSL's libcrypto, which uses
// the processor's SHA extensions where it has them).

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/qc_report.hpp"

namespace phonalis {

namespace {

// Reads a regular file once from start to end and returns its byte count with its SHA-256 in
// lower-case hex. fingerprintFile checks the opened descriptor, then feeds chunks of at most 1 MiB
// to the digest, testing the stop flag before each read. Failures to open, inspect or read the
// file leave as exceptions whose text is a short reason without the path, which a caller has to
// add.
constexpr std::size_t chunkBytes = 1 << 20;

std::string reason(int error) {
    if (error == ENOENT || error == ENOTDIR) {
        return "no such file";
    }
    if (error == EACCES || error == EPERM) {
        return "permission denied";
    }
    return std::strerror(error);
}

// Closes the file on each way out, exceptions included. While fd is -1, as after a failed open,
// there is nothing to close. One owner only: a copy would close the same descriptor again.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

}  // namespace

InputFingerprint fingerprintFile(const std::string& path, const std::atomic<bool>* stop) {
    Descriptor file;
    // O_NONBLOCK: a FIFO named here must not wait for a writer; it is refused below.
    file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (file.fd < 0) {
        throw std::runtime_error(reason(errno));
    }
    struct stat st {};
    // Asks about the open file, not the path, so the type check and the reads concern the same
    // file even if the path is replaced meanwhile.
    if (fstat(file.fd, &st) != 0) {
        throw std::runtime_error(reason(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error(S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file");
    }
    DigestContext digest;
    if (digest.context == nullptr || EVP_DigestInit_ex(digest.context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    std::vector<unsigned char> buffer(chunkBytes);
    InputFingerprint fingerprint;
    while (true) {
        if (stop != nullptr && stop->load()) {
            throw MeasurementStopped();
        }
        const ssize_t n = read(file.fd, buffer.data(), buffer.size());
        // A signal arrived before any byte did; the retry passes the stop test again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error(reason(errno));
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(digest.context, buffer.data(), static_cast<std::size_t>(n));
        fingerprint.bytes += static_cast<std::uint64_t>(n);
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.context, value, &length);
    static constexpr char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0x3A becomes "3a", so the 32 bytes of the digest give 64
        // digits.
        fingerprint.sha256 += digits[value[i] >> 4];
        fingerprint.sha256 += digits[value[i] & 0x0F];
    }
    return fingerprint;
}

}  // namespace phonalis
