// The GStreamer reader's cost: decoding one 16-bit stereo FLAC file through
// it and through the libsndfile reader (goal: at most 1.3 times libsndfile's
// time), and measuring an album of twelve 4-minute AAC files in M4A as the
// scanner does with -j (goal: at least 200 times real time per core, counted
// as audio seconds per second of processor time, every thread included).
//
//   gstreamer_reader_bench [--minutes M] [--jobs J] [--rounds R]

#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "phonalis/audio_reader.hpp"
#include "phonalis/file_measurement.hpp"

#include "../tests/cpp/support/signals.hpp"
#include "../tests/cpp/support/gstreamer_files.hpp"

namespace {

using namespace phonalis;
using Clock = std::chrono::steady_clock;

// User plus system time of the whole process. RUSAGE_SELF sums over all its threads, so the
// difference between two calls includes the workers and any threads the decoders start.
double processorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

std::vector<short> noise16(double seconds, long rate) {
    const std::vector<float> x = test::noise(static_cast<std::size_t>(seconds * static_cast<double>(rate)), 2, 0.3f, 3);
    std::vector<short> out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Truncates towards zero, so 0.5 becomes 16383. Samples must stay within -1 to 1 to fit in
        // 16 bits.
        out[i] = static_cast<short>(x[i] * 32767.0f);
    }
    return out;
}

std::string writeFlac(const std::filesystem::path& folder, double seconds) {
    const std::string path = (folder / "album.flac").string();
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = 48000;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    const std::vector<short> x = noise16(seconds, 48000);
    // libsndfile counts frames here, not samples, hence the halving for two channels.
    sf_writef_short(file, x.data(), static_cast<sf_count_t>(x.size() / 2));
    // Closing completes the file, so it must come before a reader opens the path.
    sf_close(file);
    return path;
}

// Wall seconds to read every block of `path`.
double decode(const std::string& path, ReaderChoice reader) {
    // The clock starts before the reader is built, so the cost of opening the file is included.
    const auto start = Clock::now();
    ReaderOptions options;
    options.reader = reader;
    AudioReader r(path, options);
    SampleBlock block;
    // Asks for up to 16384 frames at a time until a read returns none; the samples themselves are
    // not used.
    while (r.read(block, 16384) > 0) {
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 4.0;
    int jobs = 4;
    int rounds = 5;
    // Options are read as pairs of name and value. A last name without a value is ignored, and an
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--minutes") {
            minutes = std::atof(argv[i + 1]);
        } else if (option == "--jobs") {
            jobs = std::atoi(argv[i + 1]);
        } else if (option == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        }
    }
    const auto folder = std::filesystem::temp_directory_path() / "phonalis-gstreamer-bench";
    std::filesystem::create_directories(folder);
    const double seconds = minutes * 60.0;

    // One FLAC file, both readers, rounds alternating; medians.
    const std::string flac = writeFlac(folder, seconds);
    std::vector<double> sndfile;
    std::vector<double> gstreamer;
    for (int r = 0; r < rounds; ++r) {
        sndfile.push_back(decode(flac, ReaderChoice::Libsndfile));
        gstreamer.push_back(decode(flac, ReaderChoice::GStreamer));
    }
    std::sort(sndfile.begin(), sndfile.end());
    std::sort(gstreamer.begin(), gstreamer.end());
    // The index is the median only because the lists are sorted: element 2 of five rounds, or the
    // upper of the two middle ones for an even number. It needs at least one round.
    const double s = sndfile[sndfile.size() / 2];
    const double g = gstreamer[gstreamer.size() / 2];
    std::printf("FLAC 16-bit stereo, %.0f s: libsndfile %.3f s, GStreamer %.3f s, ratio %.2f (goal <= 1.3)\n", seconds, s,
                g, g / s);

    // Twelve M4A files, measured `jobs` at a time.
    std::vector<std::string> album;
    for (int t = 0; t < 12; ++t) {
        const std::string path = (folder / ("track" + std::to_string(t + 1) + ".m4a")).string();
        // Encoding is slow next to measuring, so a track already in the folder is reused.
        if (!std::filesystem::exists(path)) {
            test::RawStream raw;
            raw.caps = test::rawCaps("S16LE", 48000, 2, 0x3);
            raw.bytes = test::bytesOf(noise16(seconds, 48000));
            // Two channels of two bytes each, so a buffer of 4096 frames holds 16384 bytes.
            raw.bytesPerFrame = 4;
            raw.framesPerBuffer = 4096;
            test::runPipeline("appsrc name=src0 ! voaacenc ! mp4mux ! filesink location=\"" + path + "\"", {raw});
        }
        album.push_back(path);
    }
    // Measures the same album twice, first without and then with decoding ahead, so the two
    // printed lines can be compared.
    for (const bool ahead : {false, true}) {
        // Shared by the workers as a queue: each atomic increment hands out an index once, so no
        // file is measured twice. A worker stops at its first index past the end, so four workers
        // leave the counter at 16.
        std::atomic<std::size_t> next{0};
        const double cpuBefore = processorSeconds();
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (int j = 0; j < jobs; ++j) {
            // Captures by reference, which holds because the threads are joined before the counter
            // and the loop variable go out of scope.
            workers.emplace_back([&] {
                FileMeasurementHooks hooks;
                hooks.reader.reader = ReaderChoice::Auto;
                hooks.decodeAhead = ahead;
                for (std::size_t i = next++; i < album.size(); i = next++) {
                    measureAudioFile(album[i], {}, hooks);
                }
            });
        }
        // Joining comes before both clocks are read, so the times cover the last file too.
        for (std::thread& w : workers) {
            w.join();
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = processorSeconds() - cpuBefore;
        // Twelve tracks of 240 s make 2880 s of audio, so the goal of 200 allows 14.4 s of
        // processor time, however many jobs share it.
        const double audio = seconds * static_cast<double>(album.size());
        std::printf("M4A album, 12 x %.0f s, -j %d%s: %.2f s wall (%.0fx real time), %.2f s processor: %.0fx real time "
                    "per core (goal >= 200)\n",
                    seconds, jobs, ahead ? ", decoding ahead" : "", wall, audio / wall, cpu, audio / cpu);
    }
    // Deletes the FLAC file and the tracks, so the next run encodes them anew.
    std::filesystem::remove_all(folder);
}
