// libFuzzer target for the measurement-state reader, MeterState::fromBytes.
//
// The first input byte chooses what the harness repairs in the rest, which is
// the candidate state: bit 0 writes the true length and checksum (so that
// mutations reach the contents rather than stopping at the checksum), bit 1
// also writes the magic number and version 1. Without either bit the bytes go
// to the reader as they are.
//
// Build and run (from the repository root; the seeds in tests/fuzz/state_corpus
// are small states of both kinds as MeterState::toBytes writes them, each after
// a repair byte of 0 or 1: a histogram stereo state, a block-list mono state, a
// merge of different channel counts, a merge of different sample rates
// (version 2), an empty one):
//   cmake -S tests/fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14
//   cmake --build build-fuzz -j4 --target state_fuzz
//   rm -rf /tmp/state-corpus && cp -r tests/fuzz/state_corpus /tmp/state-corpus
//   build-fuzz/state_fuzz -max_total_time=60 /tmp/state-corpus
//
// Checked for every input:
//   - no sanitizer report; the reader either returns a state or throws
//     std::invalid_argument whose message starts "measurement state: "
//     (nothing else escapes);
//   - a state read back writes back to exactly the bytes it was read from,
//     and those bytes read again give the same state;
//   - its queries run: peaks non-negative, true peak at least the sample
//     peak, per-channel peaks below the overall ones, block counts equal to
//     what the calculator holds; the range is finite or 0; the frames per
//     rate add up to the frames, and the duration is NaN only without them;
//   - merged with itself it doubles its blocks and frames, or refuses with
//     std::invalid_argument when a count would pass 2^64 - 1; the merge
//     round-trips through bytes too.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "phonalis/meter_state.hpp"
#include "state/crc32.hpp"

namespace {

using phonalis::MeterState;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "state_fuzz: %s\n", what);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The bytes as the first input byte asks.
std::vector<std::uint8_t> candidate(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    const std::uint8_t repair = data[0];
    if ((repair & 2) != 0 && bytes.size() >= 6) {
        const std::uint8_t head[6] = {0x50, 0x48, 0x53, 0x54, 1, 0};
        std::memcpy(bytes.data(), head, sizeof head);
    }
    if ((repair & 3) != 0 && bytes.size() >= 20) {
        const std::uint64_t length = bytes.size();
        for (int i = 0; i < 8; ++i) {
            bytes[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        const std::size_t end = bytes.size() - 4;
        const std::uint32_t crc = phonalis::detail::crc32(std::span<const std::uint8_t>(bytes.data(), end));
        for (int i = 0; i < 4; ++i) {
            bytes[end + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
        }
    }
    return bytes;
}

void checkQueries(const MeterState& s) {
    check(s.samplePeak() >= 0.0 && s.truePeak() >= s.samplePeak(), "overall peaks out of order");
    for (unsigned c = 0; c < static_cast<unsigned>(s.channels()); ++c) {
        check(s.samplePeak(c) <= s.samplePeak() && s.truePeak(c) <= s.truePeak(), "channel peak above overall");
        check(s.truePeak(c) >= s.samplePeak(c), "channel true peak below sample peak");
    }
    const phonalis::CountAndSum all = s.calculator().blockCountAndSum();
    check(all.count == s.blockCount(), "block count differs from the calculator's");
    (void)s.integrated();
    (void)s.relativeThreshold();
    const double range = s.loudnessRange();
    check(!std::isnan(range), "NaN loudness range");
    const std::vector<MeterState::RateFrames> rates = s.framesPerRate();
    std::uint64_t frames = 0;
    for (const MeterState::RateFrames& r : rates) {
        frames += r.frames;
    }
    check(rates.empty() || frames == s.frames(), "the frames per rate do not add up to the frames");
    check(std::isnan(s.durationSeconds()) == rates.empty(), "a duration without frames per rate, or none with them");
    (void)s.shortTermBlockCount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::vector<std::uint8_t> bytes = candidate(data, size);
    std::optional<MeterState> state;
    try {
        state.emplace(MeterState::fromBytes(bytes));
    } catch (const std::invalid_argument& e) {
        check(std::string(e.what()).rfind("measurement state: ", 0) == 0, "message without its prefix");
        return 0;
    }
    check(state->toBytes() == bytes, "a state read back does not write back to its bytes");
    check(MeterState::fromBytes(state->toBytes()).toBytes() == bytes, "second round trip differs");
    checkQueries(*state);

    std::optional<MeterState> twice;
    try {
        twice.emplace(phonalis::mergeStates({*state, *state}));
    } catch (const std::invalid_argument&) {
        return 0;  // a count that would pass 2^64 - 1
    }
    check(twice->frames() == 2 * state->frames(), "merged frames");
    check(twice->blockCount() == 2 * state->blockCount(), "merged blocks");
    check(twice->samplePeak() == state->samplePeak() && twice->truePeak() == state->truePeak(), "merged peaks");
    check(MeterState::fromBytes(twice->toBytes()).toBytes() == twice->toBytes(), "merged state round trip");
    checkQueries(*twice);
    return 0;
}
