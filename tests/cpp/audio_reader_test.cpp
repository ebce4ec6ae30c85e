// The audio-file reader's failures (each with the errno of its cause) and its
// streams: a FIFO read like the file it carries, and a FIFO that sends
// nothing, or stalls half-way, given up within a second of the stop flag.

#include "phonalis/audio_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "phonalis/file_measurement.hpp"
#include "support/signals.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a folder of its own, with helpers that create WAV data and FIFOs inside it.
class AudioReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // processes out of each other's folders.
        folder_ = fs::temp_directory_path() /
                  ("phonalis-audio-reader-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    // This also removes the file whose permissions a test has taken away, since deleting needs
    // rights on the folder and not on the file.
    void TearDown() override { fs::remove_all(folder_); }

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // A 16-bit WAV of noise, as bytes.
    std::vector<char> wavBytes(std::size_t frames) const {
        // The file stays in the folder after the call, so a test can also measure it directly. A
        // second call in the same test overwrites it.
        const std::string file = path("source.wav");
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
        EXPECT_NE(out, nullptr) << sf_strerror(nullptr);
        const std::vector<float> samples = test::noise(frames, 2, 0.3f, 7);
        sf_writef_float(out, samples.data(), static_cast<sf_count_t>(frames));
        // Closing completes the header and flushes the data, so it has to happen before the bytes
        // are read back.
        sf_close(out);
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // The name must be new within the test, since mkfifo fails on a path that exists.
    std::string fifo(const std::string& name) const {
        const std::string p = path(name);
        EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        return p;
    }

    fs::path folder_;
};

// One row of the table: make prepares the case inside the test's folder, and the other fields are
// what the caught error must report.
struct Failure {
    const char* name;
    std::function<std::string(AudioReaderTest&, const fs::path&)> make;  // the path to open
    int errorNumber;
    const char* reason;
};

TEST_F(AudioReaderTest, FailuresCarryTheErrnoOfTheirCause) {
    const std::vector<Failure> failures = {
        {"missing", [](AudioReaderTest&, const fs::path& d) { return (d / "missing.wav").string(); }, ENOENT,
         "no such file"},
        {"under a file", [](AudioReaderTest&, const fs::path& d) {
             // The parent of the path is a regular file, so the cause is ENOTDIR and not ENOENT,
             // although both rows expect the same reason text.
             std::ofstream(d / "plain").put('x');
             return (d / "plain" / "x.wav").string();
         },
         ENOTDIR, "no such file"},
        {"folder", [](AudioReaderTest&, const fs::path& d) { return d.string(); }, EISDIR, "is a folder"},
        {"empty", [](AudioReaderTest&, const fs::path& d) {
             std::ofstream(d / "empty.wav").flush();
             return (d / "empty.wav").string();
         },
         ENODATA, "empty file"},
        {"text", [](AudioReaderTest&, const fs::path& d) {
             // The name ends in .wav, so it is the content that must lead to the refusal.
             std::ofstream(d / "notes.wav") << "these are not samples, only words about them\n";
             return (d / "notes.wav").string();
         },
         EINVAL, "not an audio file libsndfile can read"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        try {
            const AudioReader reader(f.make(*this, folder_));
            // ADD_FAILURE does not end the test, so the remaining rows still run.
            ADD_FAILURE() << "opened";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.errorNumber(), f.errorNumber);
            EXPECT_STREQ(e.what(), f.reason);
        }
    }
    if (geteuid() != 0) {  // root reads anything
        const std::string locked = path("locked.wav");
        // The byte is written while the file is still writable, and it keeps the case apart from
        // the empty file above.
        std::ofstream(locked).put('x');
        fs::permissions(locked, fs::perms::none);
        try {
            const AudioReader reader(locked);
            ADD_FAILURE() << "opened";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(e.errorNumber(), EACCES);
            EXPECT_STREQ(e.what(), "permission denied");
        }
    }
    // An error built from a reason alone falls back to EIO.
    EXPECT_EQ(AudioFileError("a reason without a cause").errorNumber(), EIO);
}

// The part before the NUL names a valid WAV file, so a reader that passed the path on as a C
// string would open it and fail this test.
TEST_F(AudioReaderTest, APathWithANulByteIsRefused) {
    const std::vector<char> bytes = wavBytes(4800);
    const std::string real = path("a");
    std::ofstream(real, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The NUL is added as a counted string because a plain literal would end at it.
    const std::string withNul = real + std::string(1, '\0') + "b.wav";
    try {
        const AudioReader reader(withNul);
        ADD_FAILURE() << "opened the file before the NUL";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "AudioReader: the path holds a NUL byte");
    }
}

TEST_F(AudioReaderTest, AFifoReadsLikeItsFile) {
    const std::vector<char> bytes = wavBytes(48000 * 3);
    const std::string file = path("source.wav");
    const std::string pipe = fifo("stream.wav");
    // The writer needs its own thread: opening a FIFO for writing blocks until a reader opens it,
    // and measureAudioFile does that on this thread.
    std::thread writer([&] {
        const int fd = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (std::size_t done = 0; done < bytes.size();) {
            // write may take fewer bytes than offered, so the loop advances by what it returns.
            // For 10000 bytes taken in full, the pieces are 4096, 4096 and 1808.
            const ssize_t n = write(fd, bytes.data() + done, std::min<std::size_t>(4096, bytes.size() - done));
            ASSERT_GT(n, 0);
            done += static_cast<std::size_t>(n);
        }
        // Closing the only write end is what gives the reader its end of file.
        close(fd);
    });
    const FileMeasurement streamed = measureAudioFile(pipe);
    writer.join();
    const FileMeasurement direct = measureAudioFile(file);
    EXPECT_EQ(streamed.result.frames, 48000u * 3);
    // The comparison is exact, with no tolerance. NaN is not equal to itself, so a field that is
    // NaN on both sides would fail too.
    for (const ProgrammeField& field : programmeFields()) {
        EXPECT_EQ(streamed.result.*field.value, direct.result.*field.value) << field.key;
    }
}

// Without a writer, and with a writer that sends a second and then waits:
// the stop flag ends both within a second, as MeasurementStopped, never as a
// measurement of what arrived.
TEST_F(AudioReaderTest, AStalledFifoGivesUpOnceStopped) {
    const std::vector<char> bytes = wavBytes(48000 * 3);
    // A third of the three-second file is about one second of audio, header included.
    for (const std::size_t sent : {std::size_t{0}, bytes.size() / 3}) {
        SCOPED_TRACE(sent == 0 ? "no writer" : "a writer that stalls");
        // The byte count in the name keeps the second round from colliding with the FIFO of the
        // first.
        const std::string pipe = fifo("stalled-" + std::to_string(sent) + ".wav");
        std::atomic<bool> stop{false};
        std::atomic<bool> done{false};
        std::thread writer;
        if (sent > 0) {
            writer = std::thread([&] {
                const int fd = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                EXPECT_EQ(write(fd, bytes.data(), sent), static_cast<ssize_t>(sent));
                // The write end stays open while waiting, since closing it would show the reader
                // an end of file instead of a stall.
                while (!done) {
                    std::this_thread::sleep_for(10ms);
                }
                close(fd);
            });
        }
        // The flag has to be set from another thread, because this one is inside measureAudioFile
        // by then.
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            stop = true;
        });
        const auto start = std::chrono::steady_clock::now();
        FileMeasurementHooks hooks;
        hooks.stop = &stop;
        EXPECT_THROW(measureAudioFile(pipe, {}, hooks), MeasurementStopped);
        // The limit is 1.3 s: 300 ms until the flag is set, plus the second allowed for noticing
        // it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 1s);
        // Must come before the join below, or the writer would wait for it forever.
        done = true;
        stopper.join();
        // Without a writer the thread object was never started, and joining it would throw.
        if (writer.joinable()) {
            writer.join();
        }
    }
}

}  // namespace
}  // namespace phonalis
