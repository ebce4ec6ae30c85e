// The byte format of a measurement state: writer and reader. The layout is
// documented beside MeterState in phonalis/meter_state.hpp; a stored state is
// an interface, so a change of layout is a new version.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "gating/calculator_access.hpp"
#include "phonalis/energy.hpp"
#include "phonalis/limits.hpp"
#include "phonalis/meter_state.hpp"
#include "state/crc32.hpp"
#include "state/state_access.hpp"

namespace phonalis {

namespace {

using detail::MeterStateAccess;

constexpr std::array<std::uint8_t, 4> magic = {0x50, 0x48, 0x53, 0x54};  // "PHST"
// Version 2 adds the frames per rate of a state merged from different rates;
// every other state is written as version 1.
constexpr std::uint16_t formatVersion = 1;
constexpr std::uint16_t mixedRatesVersion = 2;
// 4 + 2 + 1 + 1 + 8 = 16 bytes: the magic at 0, the version at 4, the kind at 6, the reserved byte
// at 7 and the length at 8, which is lengthOffset.
constexpr std::size_t headerSize = 16;       // magic, version, kind, reserved, length
constexpr std::size_t checksumSize = 4;
constexpr std::size_t lengthOffset = 8;
constexpr std::uint32_t modeBits = 0xFF;     // Mode is 8 bits wide
constexpr std::uint32_t maxChannels = maxChannelCount;
constexpr std::uint32_t minRate = minSampleRate;
constexpr std::uint32_t maxRate = maxSampleRate;
// "16 to 2822400 Hz"
std::string rateRange() { return std::to_string(minRate) + " to " + std::to_string(maxRate) + " Hz"; }
constexpr std::size_t bins = HistogramCalculator::binCount;
constexpr std::array<std::uint8_t, 4> originMagic = {0x50, 0x48, 0x53, 0x4F};  // "PHSO"
// 4 + 4 + 8 + 8 + 2 = 26 bytes; the path and the checksum follow.
constexpr std::size_t originFixed = 26;  // magic, length, size, time, path length
// Small enough for the 16-bit path length. withOrigin() and readOrigin() apply the same limit, so
// a path that one accepts the other reads back.
constexpr std::size_t maxOriginPath = 4096;

// --- writing ---------------------------------------------------------------

class ByteWriter {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { little(v, 2); }
    void u32(std::uint32_t v) { little(v, 4); }
    void u64(std::uint64_t v) { little(v, 8); }
    // The bit pattern rather than a converted value, so a double reads back bit for bit.
    void f64(double v) { little(std::bit_cast<std::uint64_t>(v), 8); }
    // Unsigned LEB128 in its shortest form.
    void leb128(std::uint64_t v) {
        // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
        // 0xAC 0x02. Values below 0x80, 0 included, take one byte.
        while (v >= 0x80) {
            out_.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    // Overwrites eight bytes that are already written; offset + 8 must not pass the end of the
    // buffer.
    void patchU64(std::size_t offset, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            out_[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    // A mutable reference, so that toBytes() can append the origin section and move the buffer
    // out.
    std::vector<std::uint8_t>& bytes() noexcept { return out_; }

private:
    // Lowest byte first by shifting, whatever the byte order of the machine. n is at most 8, which
    // keeps the largest shift at 56.
    void little(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> out_;
};

// The non-zero counts as maximal runs of adjacent bins.
void writeHistogram(ByteWriter& w, const std::array<std::uint64_t, bins>& counts) {
    // Collected before anything is written, because the number of runs goes ahead of them.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> runs;
    for (std::size_t i = 0; i < bins;) {
        if (counts[i] == 0) {
            ++i;
            continue;
        }
        // Extends the run to the next zero bin or the end. Counts of 0, 5, 2, 0, 7 followed by
        // zeros give the runs (1, 2) and (4, 1), so at least one zero bin lies between two runs,
        // as readHistogram() demands.
        std::size_t end = i;
        while (end < bins && counts[end] != 0) {
            ++end;
        }
        runs.emplace_back(static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(end - i));
        i = end;
    }
    w.u16(static_cast<std::uint16_t>(runs.size()));
    for (const auto& [first, length] : runs) {
        w.u16(first);
        w.u16(length);
        for (std::size_t i = first; i < static_cast<std::size_t>(first) + length; ++i) {
            w.leb128(counts[i]);
        }
    }
}

// --- reading ---------------------------------------------------------------

std::string number(double v) {
    // 17 significant digits tell any two doubles apart, so a message never shows two different
    // values as the same number. The longest result has 24 characters.
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::string hex(std::uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The reader's checks refuse their input through here, as std::invalid_argument. Being
// [[noreturn]], it lets ByteReader::leb128() end without a return value.
[[noreturn]] void reject(const std::string& what) {
    throw std::invalid_argument("measurement state: " + what);
}

// Reads fields in order from the contents between the header and the
// checksum; every read is checked against the end first.
class ByteReader {
public:
    // pos and end are offsets into the whole span, so the positions in messages count from its
    // first byte. Requires pos <= end <= bytes.size(); need() then keeps pos_ from passing end_.
    ByteReader(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t end)
        : bytes_(bytes), pos_(pos), end_(end) {}

    std::uint64_t little(std::size_t n, const char* field) {
        need(n, field);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Widened before the shift, which would otherwise be done in int and lose the upper
            // bytes. The bytes 0x34 0x12 read as 0x1234.
            v |= static_cast<std::uint64_t>(bytes_[pos_ + i]) << (8 * i);
        }
        pos_ += n;
        return v;
    }
    std::uint16_t u16(const char* field) { return static_cast<std::uint16_t>(little(2, field)); }
    std::uint32_t u32(const char* field) { return static_cast<std::uint32_t>(little(4, field)); }
    std::uint64_t u64(const char* field) { return little(8, field); }
    // Any bit pattern is accepted, NaN and infinity included; the callers check the value.
    double f64(const char* field) { return std::bit_cast<double>(little(8, field)); }

    std::uint64_t leb128(const char* field) {
        const std::size_t start = pos_;
        std::uint64_t v = 0;
        // Nine bytes of seven bits give 63 bits, so the tenth may add only bit 63, and there a
        // payload above 1 is refused before the shift could drop its upper bits.
        for (int i = 0; i < 10; ++i) {
            need(1, field);
            const std::uint8_t b = bytes_[pos_++];
            const std::uint64_t bits = b & 0x7Fu;
            if (i == 9 && bits > 1) {
                reject(std::string(field) + " at byte " + std::to_string(start) + " exceeds 2^64 - 1");
            }
            v |= bits << (7 * i);
            if ((b & 0x80u) == 0) {
                // A last byte of 0 adds nothing: 0x85 0x00 would be 5, which 0x05 already says.
                // Refusing it leaves one encoding for each value, the one that
                // ByteWriter::leb128() writes.
                if (i > 0 && b == 0) {
                    reject(std::string(field) + " at byte " + std::to_string(start) + " is not in its shortest form");
                }
                return v;
            }
        }
        // Reached when the tenth byte still announces another one.
        reject(std::string(field) + " at byte " + std::to_string(start) + " exceeds 2^64 - 1");
    }

    std::size_t position() const noexcept { return pos_; }
    std::size_t left() const noexcept { return end_ - pos_; }

private:
    void need(std::size_t n, const char* field) const {
        // Compares with the bytes left, because pos_ + n could wrap for a large n; the difference
        // cannot, as pos_ never passes end_.
        if (end_ - pos_ < n) {
            reject(std::string(field) + " at byte " + std::to_string(pos_) + " runs past the end of the contents at byte " +
                   std::to_string(end_));
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_;
    std::size_t end_;
};

// A meter takes any 8-bit mode, so a state may carry any.
bool isMode(std::uint32_t bits) noexcept {
    return bits <= modeBits;
}

void checkAmplitude(double v, const std::string& what) {
    // The negated comparison also refuses NaN, for which every comparison is false. signbit() is
    // there for -0.0, which compares equal to 0.
    if (!(v >= 0.0) || std::signbit(v)) {
        reject(what + " is " + number(v) + ", not a non-negative amplitude");
    }
}

double maxOver(const std::vector<double>& values) noexcept {
    // Needs at least one value; readPeaks() returns before it gets here when there are no
    // channels. The values have passed checkAmplitude(), so no NaN can upset std::max.
    double m = values[0];
    for (std::size_t c = 1; c < values.size(); ++c) {
        m = std::max(m, values[c]);
    }
    return m;
}

void readPeaks(ByteReader& r, MeterState& s) {
    double& samplePeak = MeterStateAccess::samplePeak(s);
    double& truePeak = MeterStateAccess::truePeak(s);
    samplePeak = r.f64("the sample peak");
    truePeak = r.f64("the true peak");
    checkAmplitude(samplePeak, "the sample peak");
    checkAmplitude(truePeak, "the true peak");
    // Comes after the amplitude checks, because a NaN would make this comparison false and slip
    // through.
    if (truePeak < samplePeak) {
        reject("the true peak " + number(truePeak) + " is below the sample peak " + number(samplePeak));
    }
    const auto channels = static_cast<std::size_t>(MeterStateAccess::channels(s));
    // A state without a common channel count has only the overall peaks; toBytes() leaves out the
    // channel peaks under the same condition.
    if (channels == 0) {
        return;
    }
    std::vector<double>& samplePeaks = MeterStateAccess::samplePeaks(s);
    std::vector<double>& truePeaks = MeterStateAccess::truePeaks(s);
    // fromBytes() has already held the count to maxChannels, so a wrong count cannot ask for a
    // huge allocation.
    samplePeaks.resize(channels);
    truePeaks.resize(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        const std::string channel = " of channel " + std::to_string(c);
        samplePeaks[c] = r.f64("a channel's sample peak");
        truePeaks[c] = r.f64("a channel's true peak");
        checkAmplitude(samplePeaks[c], "the sample peak" + channel);
        checkAmplitude(truePeaks[c], "the true peak" + channel);
        if (truePeaks[c] < samplePeaks[c]) {
            reject("the true peak" + channel + " (" + number(truePeaks[c]) + ") is below its sample peak (" +
                   number(samplePeaks[c]) + ")");
        }
    }
    // Compared exactly, since maxOver() only selects a value and never rounds: channel sample
    // peaks of 0.5 and 0.8 require an overall sample peak of exactly 0.8.
    if (maxOver(samplePeaks) != samplePeak || maxOver(truePeaks) != truePeak) {
        reject("the overall peaks (" + number(samplePeak) + ", " + number(truePeak) +
               ") are not the largest channel peaks (" + number(maxOver(samplePeaks)) + ", " +
               number(maxOver(truePeaks)) + ")");
    }
}

void readHistogram(ByteReader& r, std::array<std::uint64_t, bins>& counts, const char* name) {
    const std::string histogram(name);
    const std::uint16_t runs = r.u16("a run count");
    std::size_t nextAllowed = 0;
    std::uint64_t total = 0;
    for (std::uint16_t k = 0; k < runs; ++k) {
        const std::size_t at = r.position();
        const std::size_t first = r.u16("a run's first bin");
        const std::size_t length = r.u16("a run's length");
        // Both numbers come from 16 bits, so their sum cannot wrap in size_t, and the bound on it
        // keeps counts[i] below inside the array.
        if (length == 0 || first < nextAllowed || first + length > bins) {
            reject("run " + std::to_string(k) + " of the " + histogram + " histogram at byte " + std::to_string(at) +
                   " (bins " + std::to_string(first) + " to " + std::to_string(first + length) +
                   ") is empty, out of order, adjacent to the previous run or beyond bin 999");
        }
        for (std::size_t i = first; i < first + length; ++i) {
            const std::uint64_t count = r.leb128("a bin count");
            // writeHistogram() ends a run at a zero bin, so a zero inside one would be a second
            // way to write the same histogram.
            if (count == 0) {
                reject("bin " + std::to_string(i) + " of the " + histogram + " histogram is listed with a count of 0");
            }
            // Tests the count against the room left, because total + count could itself wrap. This
            // also keeps the sums in blockCount() and shortTermBlockCount() within 64 bits.
            if (count > std::numeric_limits<std::uint64_t>::max() - total) {
                reject("the " + histogram + " histogram declares more than 2^64 - 1 blocks");
            }
            total += count;
            counts[i] = count;
        }
        // Skips the bin right after the run, which must be empty. After first 3 and length 3, bins
        // 3 to 5, the next run may start at 7; one at 6 would belong to this run.
        nextAllowed = first + length + 1;
    }
}

void readBlocks(ByteReader& r, std::deque<double>& blocks, std::uint64_t n, const char* name) {
    for (std::uint64_t i = 0; i < n; ++i) {
        const double e = r.f64("a block energy");
        // Written as a negated >= so that NaN is refused too; toHistogram() relies on lists
        // without one.
        if (!(e >= absoluteGateEnergy)) {
            reject(std::string(name) + " block " + std::to_string(i) + " has the energy " + number(e) +
                   ", below the absolute gate (-70 LUFS)");
        }
        blocks.push_back(e);
    }
}

void readBlockLists(ByteReader& r, BlockListCalculator& calculator) {
    const std::uint64_t n = r.u64("the gating block count");
    const std::uint64_t m = r.u64("the short-term block count");
    // An energy takes 8 bytes, so this is how many both lists can hold together. Checking the
    // counts first refuses a wrong one before any block is read and stored.
    const std::uint64_t room = r.left() / 8;
    // m is tested against room - n because n + m could wrap, and n comes first so that the
    // difference cannot. With 80 bytes left the room is 10: counts of 7 and 3 pass, 7 and 4 do
    // not.
    if (n > room || m > room - n) {
        reject("declares " + std::to_string(n) + " gating and " + std::to_string(m) + " short-term blocks, more than the " +
               std::to_string(r.left()) + " bytes left hold");
    }
    readBlocks(r, detail::CalculatorAccess::blocks(calculator), n, "gating");
    readBlocks(r, detail::CalculatorAccess::shortTermBlocks(calculator), m, "short-term");
}

void readMixedRates(ByteReader& r, MeterState& s) {
    // framesPerRate() and durationSeconds() ignore the list when a single rate is set, so a state
    // with both would contradict itself.
    if (MeterStateAccess::sampleRate(s) != 0) {
        reject("version 2 is for states of different sample rates, but the sample rate is " +
               std::to_string(MeterStateAccess::sampleRate(s)) + " Hz");
    }
    const std::uint16_t count = r.u16("the rate count");
    if (count < 2) {
        reject("lists " + std::to_string(count) + " sample rates for a state of different rates (2 or more)");
    }
    std::vector<MeterState::RateFrames>& rates = MeterStateAccess::mixedRates(s);
    std::uint64_t total = 0;
    for (std::uint16_t k = 0; k < count; ++k) {
        const std::uint32_t rate = r.u32("a sample rate");
        const std::uint64_t frames = r.u64("the frames of a sample rate");
        if (rate < minRate || rate > maxRate) {
            reject("listed sample rate " + std::to_string(rate) + " Hz is not " + rateRange());
        }
        // Strictly ascending, so no rate appears twice and a set of rates has one order. The
        // earlier entry has passed the range check, which makes its cast to unsigned exact.
        if (!rates.empty() && rate <= static_cast<std::uint32_t>(rates.back().sampleRate)) {
            reject("listed sample rate " + std::to_string(rate) + " Hz does not ascend from " +
                   std::to_string(rates.back().sampleRate) + " Hz");
        }
        // Without this a wrapped total could match the frame count by accident.
        if (frames > std::numeric_limits<std::uint64_t>::max() - total) {
            reject("the frames of the listed sample rates add up to more than 2^64 - 1");
        }
        total += frames;
        rates.push_back({static_cast<long>(rate), frames});
    }
    if (total != MeterStateAccess::frames(s)) {
        reject("the frames of the listed sample rates add up to " + std::to_string(total) + ", not to the " +
               std::to_string(MeterStateAccess::frames(s)) + " frames measured");
    }
}

}  // namespace

// Writes the fields in the order in which fromBytes() reads them, so a change in one needs the
// same change in the other.
std::vector<std::uint8_t> MeterState::toBytes() const {
    ByteWriter w;
    for (const std::uint8_t b : magic) {
        w.u8(b);
    }
    w.u16(mixedRates_.empty() ? formatVersion : mixedRatesVersion);
    w.u8(static_cast<std::uint8_t>(kind()));
    w.u8(0);
    w.u64(0);  // the length, filled in at the end
    w.u32(static_cast<std::uint32_t>(mode_));
    w.u32(static_cast<std::uint32_t>(channels_));
    w.u32(static_cast<std::uint32_t>(sampleRate_));
    w.u64(frames_);
    w.f64(samplePeak_);
    w.f64(truePeak_);
    if (channels_ != 0) {
        for (std::size_t c = 0; c < samplePeaks_.size(); ++c) {
            w.f64(samplePeaks_[c]);
            w.f64(truePeaks_[c]);
        }
    }
    if (histogram_) {
        writeHistogram(w, histogram_->blockHistogram());
        writeHistogram(w, histogram_->shortTermHistogram());
    } else {
        // Both counts stand ahead of both lists, which lets readBlockLists() check them together
        // against the bytes left.
        w.u64(blockList_->blocks().size());
        w.u64(blockList_->shortTermBlocks().size());
        for (const double e : blockList_->blocks()) {
            w.f64(e);
        }
        for (const double e : blockList_->shortTermBlocks()) {
            w.f64(e);
        }
    }
    if (!mixedRates_.empty()) {
        w.u16(static_cast<std::uint16_t>(mixedRates_.size()));
        for (const RateFrames& r : mixedRates_) {
            w.u32(static_cast<std::uint32_t>(r.sampleRate));
            w.u64(r.frames);
        }
    }
    // The checksum is not in the buffer yet, so its 4 bytes are added to the size. The length must
    // be in place before the next line, because the checksum covers the header as well.
    w.patchU64(lengthOffset, w.bytes().size() + checksumSize);
    w.u32(detail::crc32(w.bytes()));
    // The origin is a section of its own behind the state, with its own length and checksum, so
    // attaching one leaves the bytes of the state itself unchanged.
    if (origin_) {
        ByteWriter o;
        for (const std::uint8_t b : originMagic) {
            o.u8(b);
        }
        // The length of the whole section, its magic and checksum included: a path of 10 bytes
        // gives 26 + 10 + 4 = 40.
        o.u32(static_cast<std::uint32_t>(originFixed + origin_->path.size() + checksumSize));
        o.u64(origin_->size);
        // A signed time goes out as its two's complement bits, and readOrigin() casts them back,
        // so times before the epoch survive.
        o.u64(static_cast<std::uint64_t>(origin_->modifiedNs));
        o.u16(static_cast<std::uint16_t>(origin_->path.size()));
        for (const char c : origin_->path) {
            o.u8(static_cast<std::uint8_t>(c));
        }
        o.u32(detail::crc32(o.bytes()));
        w.bytes().insert(w.bytes().end(), o.bytes().begin(), o.bytes().end());
    }
    // bytes() returns a reference, so without the move the whole buffer would be copied.
    return std::move(w.bytes());
}

MeterState MeterState::withOrigin(StateOrigin origin) const {
    // Refused here rather than in toBytes(), so that a state never carries a path that
    // readOrigin() would turn down.
    if (origin.path.size() > maxOriginPath) {
        throw std::invalid_argument("MeterState::withOrigin: the path has " + std::to_string(origin.path.size()) +
                                    " bytes, at most 4096 are kept");
    }
    MeterState s = *this;
    s.origin_ = std::move(origin);
    return s;
}

namespace {

// The origin section that follows a state's `length` bytes.
StateOrigin readOrigin(std::span<const std::uint8_t> all, std::size_t length) {
    const std::span<const std::uint8_t> bytes = all.subspan(length);
    const std::string after = std::to_string(bytes.size()) + " bytes after the end of the state (" +
                              std::to_string(length) + " declared, " + std::to_string(all.size()) + " given)";
    // The size is tested before memcmp reads four bytes, and it also keeps the subtractions of
    // checksumSize below from wrapping.
    if (bytes.size() < originFixed + checksumSize || std::memcmp(bytes.data(), originMagic.data(), 4) != 0) {
        reject(after + " that are not an origin section");
    }
    // Starts behind the magic and stops before the checksum. Positions in its messages count from
    // the start of the section, not of the whole input.
    ByteReader r(bytes, 4, bytes.size() - checksumSize);
    const std::uint32_t declared = r.u32("the origin's length");
    // The section has to reach the end of the input exactly, so nothing can follow it.
    if (declared != bytes.size()) {
        reject(after + ": the origin section declares " + std::to_string(declared) + " bytes");
    }
    const std::uint32_t stored = static_cast<std::uint32_t>(
        ByteReader(bytes, bytes.size() - checksumSize, bytes.size()).u32("the origin's checksum"));
    const std::uint32_t computed = detail::crc32(bytes.first(bytes.size() - checksumSize));
    if (stored != computed) {
        reject("origin checksum mismatch (stored " + hex(stored) + ", computed " + hex(computed) + ")");
    }
    StateOrigin origin;
    origin.size = r.u64("the input's size");
    origin.modifiedNs = static_cast<std::int64_t>(r.u64("the input's modification time"));
    const std::size_t path = r.u16("the path's length");
    // The path is the last field, so its length must equal what is left before the checksum; a
    // shorter one would leave bytes unread.
    if (path > maxOriginPath || path != r.left()) {
        reject("the origin's path of " + std::to_string(path) + " bytes does not fill the " +
               std::to_string(r.left()) + " bytes left (at most 4096)");
    }
    for (std::size_t i = 0; i < path; ++i) {
        origin.path += static_cast<char>(r.little(1, "the path"));
    }
    return origin;
}

}  // namespace

// Checks from the outside in: magic, version, length, origin section and checksum, and only then
// the fields. The version comes before the checksum, so an unsupported one is reported as such,
// whatever the layout behind it.
MeterState MeterState::fromBytes(std::span<const std::uint8_t> all) {
    std::span<const std::uint8_t> bytes = all;
    std::size_t size = bytes.size();
    // Must come first: data() of an empty span may be null, and comparing zero bytes of the magic
    // would count as a match.
    if (size == 0) {
        reject("no bytes (an empty buffer)");
    }
    // Compares as many bytes as there are, so a buffer of only 0x50 0x48 passes here and is then
    // reported as truncated rather than as foreign.
    if (std::memcmp(bytes.data(), magic.data(), std::min(size, magic.size())) != 0) {
        reject("wrong magic number: not a phonalis measurement state");
    }
    if (size < headerSize) {
        reject("truncated at byte " + std::to_string(size) + " of the " + std::to_string(headerSize) + "-byte header");
    }
    ByteReader header(bytes, magic.size(), headerSize);
    const std::uint16_t version = header.u16("the version");
    if (version != formatVersion && version != mixedRatesVersion) {
        reject("unsupported version " + std::to_string(version) + " (this build reads versions " +
               std::to_string(formatVersion) + " and " + std::to_string(mixedRatesVersion) + ")");
    }
    const std::uint8_t kindByte = static_cast<std::uint8_t>(header.little(1, "the kind"));
    const std::uint8_t reserved = static_cast<std::uint8_t>(header.little(1, "the reserved byte"));
    const std::uint64_t length = header.u64("the length");
    // At least 16 + 4 = 20 bytes, so the contents between the header and the checksum can be empty
    // but never negative in size.
    if (length < headerSize + checksumSize) {
        reject("declares a length of " + std::to_string(length) + " bytes, less than its " +
               std::to_string(headerSize + checksumSize) + " bytes of header and checksum");
    }
    // Past this check the length is at most size, which makes the casts to std::size_t below
    // exact.
    if (length > size) {
        reject("truncated at byte " + std::to_string(size) + " of " + std::to_string(length));
    }
    std::optional<StateOrigin> origin;
    if (length < size) {
        origin = readOrigin(bytes, static_cast<std::size_t>(length));
        // From here on bytes and size cover the state alone, so the checksum is looked for at its
        // end and not at the end of the origin section.
        size = static_cast<std::size_t>(length);
        bytes = bytes.first(size);
    }
    const std::size_t end = size - checksumSize;
    const auto stored = static_cast<std::uint32_t>(ByteReader(bytes, end, size).u32("the checksum"));
    const std::uint32_t computed = detail::crc32(bytes.first(end));
    if (stored != computed) {
        reject("checksum mismatch (stored " + hex(stored) + ", computed " + hex(computed) + ")");
    }
    // Kind and reserved byte wait for the checksum, so a damaged byte there is reported as damage
    // and not as an unknown kind.
    if (kindByte != static_cast<std::uint8_t>(Kind::Histogram) && kindByte != static_cast<std::uint8_t>(Kind::BlockList)) {
        reject("unknown kind " + std::to_string(kindByte) + " (1 histogram, 2 block list)");
    }
    if (reserved != 0) {
        reject("reserved byte 7 is " + std::to_string(reserved) + ", not 0");
    }
    const bool histogram = kindByte == static_cast<std::uint8_t>(Kind::Histogram);

    ByteReader r(bytes, headerSize, end);
    MeterState s = MeterStateAccess::empty();
    const std::uint32_t mode = r.u32("the mode");
    if (!isMode(mode)) {
        reject("mode " + hex(mode) + " is not an 8-bit meter mode");
    }
    // The kind byte decides how the contents are read while the mode is what the state reports, so
    // the two must agree.
    if (((mode & 0x40u) != 0) != histogram) {
        reject("mode " + hex(mode) + (histogram ? " lacks the histogram bit but the contents are histograms"
                                                 : " has the histogram bit but the contents are block lists"));
    }
    MeterStateAccess::mode(s) = static_cast<Mode>(mode);
    const std::uint32_t channels = r.u32("the channel count");
    if (channels > maxChannels) {
        reject("channel count " + std::to_string(channels) + " is not " + std::to_string(minChannelCount) + " to " +
               std::to_string(maxChannels) + " (or 0 after a merge)");
    }
    MeterStateAccess::channels(s) = static_cast<std::int32_t>(channels);
    const std::uint32_t rate = r.u32("the sample rate");
    if (rate != 0 && (rate < minRate || rate > maxRate)) {
        reject("sample rate " + std::to_string(rate) + " Hz is not " + rateRange() + " (or 0 after a merge)");
    }
    MeterStateAccess::sampleRate(s) = static_cast<long>(rate);
    MeterStateAccess::frames(s) = r.u64("the frame count");
    // Needs the channel count stored above, which tells it how many channel peaks to read.
    readPeaks(r, s);
    if (histogram) {
        auto h = std::make_shared<HistogramCalculator>();
        readHistogram(r, detail::CalculatorAccess::blockHistogram(*h), "gating");
        readHistogram(r, detail::CalculatorAccess::shortTermHistogram(*h), "short-term");
        MeterStateAccess::setHistogram(s, std::move(h));
    } else {
        auto b = std::make_shared<BlockListCalculator>();
        readBlockLists(r, *b);
        MeterStateAccess::setBlockList(s, std::move(b));
    }
    // Comes after the sample rate and the frame count are in s, because the list is checked
    // against both.
    if (version == mixedRatesVersion) {
        readMixedRates(r, s);
    }
    // The fields must use up the contents exactly; bytes left over mean that the length and the
    // contents disagree, even with a matching checksum.
    if (r.left() != 0) {
        reject(std::to_string(r.left()) + " unread bytes before the checksum at byte " + std::to_string(end));
    }
    MeterStateAccess::origin(s) = std::move(origin);
    return s;
}

}  // namespace phonalis
