#include "phonalis/batch.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/signals.hpp"

namespace phonalis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Items of a given length each, the result being the item's own number.
TEST(Batch, HandsOutEveryResultInInputOrderAsSoonAsItsTurnComes) {
    for (const unsigned workers : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        constexpr std::size_t count = 40;
        std::atomic<std::size_t> delivered{0};
        std::set<unsigned> workersSeen;
        std::mutex mutex;
        std::vector<std::size_t> order;
        const std::thread::id caller = std::this_thread::get_id();
        BatchOptions options;
        options.workers = workers;
        runBatch<std::size_t>(
            count, options,
            [&](std::size_t i, const BatchWorker& worker) {
                {
                    const std::lock_guard lock(mutex);
                    workersSeen.insert(worker.index);
                }
                // Later items finish first; item 1 of several workers waits
                // until item 0 is handed out, which the batch does at once.
                std::this_thread::sleep_for(std::chrono::microseconds((count - i) * 50));
                if (workers > 1 && i == 1) {
                    while (delivered.load() == 0) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
                return i;
            },
            [&](std::size_t i, std::size_t&& result) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                EXPECT_EQ(result, i);
                order.push_back(i);
                ++delivered;
            });
        ASSERT_EQ(order.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(order[i], i);
        }
        EXPECT_LE(workersSeen.size(), workers);
        EXPECT_LT(*workersSeen.rbegin(), workers);
    }
    runBatch<int>(0, {}, [](std::size_t, const BatchWorker&) { return 0; },
                  [](std::size_t, int&&) { ADD_FAILURE() << "an item of an empty batch"; });
}

// A stop hands out what was done, then every other item, which each worker
// sees as stopped; the poll runs on the calling thread, and what it or the
// delivery throws reaches the caller once every worker has ended.
TEST(Batch, StopsAndPollsOnTheCallingThread) {
    std::atomic<bool> stop{false};
    std::atomic<int> running{0};
    std::atomic<int> polls{0};
    BatchOptions options;
    options.workers = 4;
    options.stop = &stop;
    options.pollInterval = 5ms;
    const std::thread::id caller = std::this_thread::get_id();
    std::size_t lastDone = 0;
    options.poll = [&](const BatchProgress& progress) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_EQ(progress.items, 100u);
        EXPECT_GE(progress.done, progress.handedOut);
        EXPECT_GE(progress.done, lastDone);
        lastDone = progress.done;
        ++polls;
    };
    std::vector<int> results;
    runBatch<int>(
        100, options,
        [&](std::size_t i, const BatchWorker& worker) {
            ++running;
            // Items from 10 on wait for the stop, as a file waiting for input would.
            while (i >= 10 && !worker.stop->load()) {
                std::this_thread::sleep_for(1ms);
            }
            --running;
            return worker.stop->load() ? -1 : static_cast<int>(i);
        },
        [&](std::size_t i, int&& result) {
            results.push_back(result);
            if (i == 9) {
                stop = true;
            }
        });
    ASSERT_EQ(results.size(), 100u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(results[static_cast<std::size_t>(i)], i);
    }
    for (std::size_t i = 10; i < 100; ++i) {
        EXPECT_EQ(results[i], -1) << i;
    }
    EXPECT_EQ(running.load(), 0);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(lastDone, 100u);

    // An exception from the poll or from a delivery: the workers stop and are joined.
    for (const bool fromPoll : {true, false}) {
        std::atomic<int> started{0};
        BatchOptions throwing;
        throwing.workers = 3;
        throwing.pollInterval = 1ms;
        int handed = 0;
        if (fromPoll) {
            throwing.poll = [&](const BatchProgress&) {
                if (started.load() == 3) {
                    throw std::runtime_error("interrupted");
                }
            };
        }
        EXPECT_THROW(runBatch<int>(
                         1000, throwing,
                         [&](std::size_t, const BatchWorker& worker) {
                             ++started;
                             // Waiting for the stop, or done at once for the deliveries.
                             while (fromPoll && !worker.stop->load()) {
                                 std::this_thread::sleep_for(1ms);
                             }
                             std::this_thread::sleep_for(100us);
                             return 0;
                         },
                         [&](std::size_t, int&&) {
                             if (++handed == 1 && !fromPoll) {
                                 throw std::runtime_error("full disk");
                             }
                         }),
                     std::runtime_error);
        EXPECT_LE(handed, 1);
        EXPECT_LT(started.load(), 1000);
    }
}

// Each array's figures and state are those of a programme measured alone, to
// the last bit, whichever worker measured it and whatever it measured before
// (memory of one layout handed on, of another made anew); an array with a NaN
// sample or roles that do not fit is its own error.
TEST(BatchArrays, MeasuresEachArrayAsAloneWithItsOwnErrors) {
    std::vector<std::vector<float>> samples;
    std::vector<ArrayProgramme> arrays;
    for (unsigned i = 0; i < 10; ++i) {
        const int channels = i % 3 == 2 ? 6 : 2;
        const long rate = i % 4 == 3 ? 44100 : 48000;
        samples.push_back(test::noise(static_cast<std::size_t>((0.3 + 0.3 * i) * rate), channels,
                                      0.05f * static_cast<float>(1 + i % 5), 1 + i));
        ArrayProgramme array;
        array.frames = samples.back().size() / static_cast<std::size_t>(channels);
        array.channels = channels;
        array.sampleRate = rate;
        array.options.histogram = i % 2 == 1;
        arrays.push_back(array);
    }
    samples[5][7 * 6 + 3] = std::nanf("");     // frame 7 of a 6-channel array, channel 3 (not measured)
    arrays[6].options.roles = {Channel::Left};  // one role for two channels
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        arrays[i].samples = FrameData(static_cast<const float*>(samples[i].data()));
    }
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        BatchOptions batch;
        batch.workers = workers;
        std::size_t handed = 0;
        measureArrays(arrays, batch, [&](std::size_t i, ArrayOutcome&& outcome) {
            EXPECT_EQ(i, handed++);
            if (i == 5 || i == 6) {
                EXPECT_FALSE(outcome.result);
                EXPECT_FALSE(outcome.state);
                try {
                    std::rethrow_exception(outcome.error);
                } catch (const std::invalid_argument& e) {
                    if (i == 5) {
                        EXPECT_STREQ(e.what(), "samples contain NaN or infinity at frame 7");
                    }
                }
                return;
            }
            ASSERT_FALSE(outcome.error);
            const ArrayProgramme& array = arrays[i];
            ProgrammeMeter alone(ChannelCount(array.channels), SampleRate(array.sampleRate), array.options);
            alone.addFrames(array.samples, array.frames);
            const ProgrammeResult expected = alone.finish();
            for (const ProgrammeField& field : programmeFields()) {
                EXPECT_TRUE(test::sameBits((*outcome.result).*field.value, expected.*field.value)) << field.key;
            }
            EXPECT_EQ(outcome.result->frames, array.frames);
            EXPECT_EQ(outcome.state->toBytes(), MeterState::fromProgramme(alone).toBytes());
        });
        EXPECT_EQ(handed, arrays.size());
    }
}

// A stopped batch starts no further array: each comes out stopped.
TEST(BatchArrays, StopKeepsArraysFromStarting) {
    const std::vector<float> samples = test::noise(48000, 2);
    ArrayProgramme array;
    array.samples = FrameData(static_cast<const float*>(samples.data()));
    array.frames = 24000;
    array.channels = 2;
    const std::atomic<bool> stop{true};
    BatchOptions batch;
    batch.workers = 2;
    batch.stop = &stop;
    std::size_t stopped = 0;
    measureArrays(std::vector<ArrayProgramme>(5, array), batch, [&](std::size_t, ArrayOutcome&& outcome) {
        try {
            std::rethrow_exception(outcome.error);
        } catch (const MeasurementStopped&) {
            ++stopped;
        } catch (...) {
        }
    });
    EXPECT_EQ(stopped, 5u);
}

class BatchFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("phonalis-batch-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const std::string& name, double seconds, int channels, int rate, unsigned seed) {
        const std::string path = (folder_ / name).string();
        const std::vector<float> samples =
            test::noise(static_cast<std::size_t>(seconds * rate), channels, 0.05f * static_cast<float>(seed), seed);
        SF_INFO info{};
        info.channels = channels;
        info.samplerate = rate;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
        sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
        sf_close(file);
        return path;
    }

    fs::path folder_;
};

// Each file's figures are measureAudioFile's to the last bit, whichever worker
// measured it and whatever it measured before (rings of one layout reused,
// of another made anew); a file that cannot be read is its own error.
TEST_F(BatchFilesTest, MeasuresEachFileAsAloneWithItsOwnErrors) {
    std::vector<std::string> paths;
    for (unsigned i = 0; i < 12; ++i) {
        const int channels = i % 3 == 2 ? 6 : 2;
        const int rate = i % 4 == 3 ? 44100 : 48000;
        paths.push_back(write("f" + std::to_string(i) + ".wav", 1.0 + 0.4 * i, channels, rate, 1 + i % 5));
    }
    paths.insert(paths.begin() + 5, (folder_ / "missing.wav").string());
    std::atomic<int> opened{0};
    std::atomic<std::uint64_t> measuredFrames{0};
    for (const unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        FileBatchOptions files;
        files.reader.reader = ReaderChoice::Libsndfile;
        files.decodeAhead = workers == 1;
        files.hooks = [&](std::size_t) {
            FileMeasurementHooks hooks;
            hooks.opened = [&](const AudioReader&) { ++opened; };
            hooks.measured = [&](std::uint64_t frames) { measuredFrames += frames; };
            return hooks;
        };
        BatchOptions batch;
        batch.workers = workers;
        std::size_t handed = 0;
        std::uint64_t frames = 0;
        measureFiles(paths, files, batch, [&](std::size_t i, FileOutcome&& outcome) {
            EXPECT_EQ(i, handed++);
            EXPECT_FALSE(outcome.stopped());
            if (i == 5) {
                ASSERT_FALSE(outcome.measurement);
                try {
                    std::rethrow_exception(outcome.error);
                } catch (const AudioFileError& e) {
                    EXPECT_EQ(e.errorNumber(), ENOENT);
                }
                return;
            }
            ASSERT_TRUE(outcome.measurement) << paths[i];
            const FileMeasurement alone = measureAudioFile(paths[i]);
            for (const ProgrammeField& field : programmeFields()) {
                EXPECT_EQ(outcome.measurement->result.*field.value, alone.result.*field.value) << field.key;
            }
            EXPECT_EQ(outcome.measurement->result.frames, alone.result.frames);
            frames += alone.result.frames;
        });
        EXPECT_EQ(handed, paths.size());
        EXPECT_EQ(measuredFrames.exchange(0), frames);
    }
    EXPECT_EQ(opened.load(), 2 * 12);
}

// A file measured with a recycler hands its memory on to the next file of its
// layout and rate, and takes none from one of another; every batch worker
// holds a recycler of its own. The figures are those of new memory.
TEST_F(BatchFilesTest, FilesHandTheirMemoryOnThroughTheWorkersRecycler) {
    const std::vector<std::string> paths = {write("a.wav", 2.0, 2, 48000, 1), write("b.wav", 3.5, 2, 48000, 2),
                                            write("c.wav", 1.0, 6, 44100, 3), write("d.wav", 1.5, 2, 48000, 4)};
    ProgrammeRecycler recycler;
    FileMeasurementHooks hooks;
    hooks.recycler = &recycler;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const FileMeasurement recycled = measureAudioFile(path, {}, hooks);
        EXPECT_GT(recycler.heldBytes(), 0u);
        const FileMeasurement alone = measureAudioFile(path);
        for (const ProgrammeField& field : programmeFields()) {
            EXPECT_EQ(recycled.result.*field.value, alone.result.*field.value) << field.key;
        }
    }

    std::mutex mutex;
    std::map<unsigned, std::set<ProgrammeRecycler*>> recyclers;
    BatchOptions batch;
    batch.workers = 3;
    runBatch<int>(
        30, batch,
        [&](std::size_t, const BatchWorker& worker) {
            const std::lock_guard lock(mutex);
            recyclers[worker.index].insert(worker.recycler);
            return 0;
        },
        [](std::size_t, int) {});
    std::set<ProgrammeRecycler*> distinct;
    for (const auto& [index, seen] : recyclers) {
        ASSERT_EQ(seen.size(), 1u) << index;
        EXPECT_NE(*seen.begin(), nullptr);
        distinct.insert(*seen.begin());
    }
    EXPECT_EQ(distinct.size(), recyclers.size());
}

// A file waiting for input (a FIFO no one writes) ends with the batch's stop
// instead of holding it, and every file after it comes out stopped.
TEST_F(BatchFilesTest, StopEndsAFileThatWaitsForInput) {
    const std::string fifo = (folder_ / "fifo.wav").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A writer that opens the FIFO and sends nothing, so the reader waits in a read.
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY);
        std::this_thread::sleep_for(1500ms);
        close(fd);
    });
    const std::vector<std::string> paths{write("a.wav", 1.0, 2, 48000, 1), fifo, write("b.wav", 1.0, 2, 48000, 2)};
    std::atomic<bool> stop{false};
    BatchOptions batch;
    batch.workers = 1;
    batch.stop = &stop;
    const auto start = std::chrono::steady_clock::now();
    std::vector<bool> stopped;
    measureFiles(paths, {}, batch, [&](std::size_t i, FileOutcome&& outcome) {
        stopped.push_back(outcome.stopped());
        if (i == 0) {
            std::thread([&] {
                std::this_thread::sleep_for(200ms);
                stop = true;
            }).detach();
        }
    });
    const auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_EQ(stopped, (std::vector<bool>{false, true, true}));
    EXPECT_LT(took, 1200ms);
}

}  // namespace
}  // namespace phonalis
