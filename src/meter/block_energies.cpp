/*
 * Turns the per-channel rings into weighted energies. Each complete sub-block becomes one
 * channel-weighted sum in a short history, and the integration and short-term blocks are then
 * built from the end of that history without reading the rings again. An interval of arbitrary
 * length is instead summed straight from the rings.
 */
#include "meter/impl.hpp"
#include "phonalis/energy.hpp"
#include "signal/k_weighting_simd.hpp"
#include "signal/ring_sums.hpp"
#include "signal/signal_path.hpp"
#include "signal/summation.hpp"

namespace phonalis::detail {

namespace {
// Thirty sub-blocks of 100 ms make the 3 s that a short-term block spans, so older sums can be
// dropped.
constexpr std::size_t maxSubBlocks = 30;
}

// The measured channels' sums of each complete sub-block, several rings at a
// time, or as the filter pass already added them up.
void Impl::calcSubBlocks(const double* fused) {
    const SignalPath path = signalPath();
    const std::size_t channels = audioData.size();
    const double* rings[maxMeterChannels];
    double weights[maxMeterChannels];
    double sums[maxMeterChannels];
    std::size_t measured = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        if (channelMap[c] != Channel::Unused) {
            rings[measured] = audioData[c].data();
            weights[measured] = channelWeights[c];
            ++measured;
        }
    }
    // With samplesIn100ms at 4800, subBlockIndex at 0 and audioDataIndex at 10000, two sub-blocks
    // are summed and the last 400 frames wait for a later call.
    while (audioDataIndex >= subBlockIndex + samplesIn100ms) {
        double e = 0.0;
        if (fused != nullptr) {
            for (std::size_t r = 0; r < measured; ++r) {
                e += fused[r] * weights[r];
            }
            // The fused sums lie sub-block after sub-block, one value per measured channel in
            // channel order, so this steps to the next sub-block.
            fused += measured;
        } else {
            // Starting at measured skips the scalar sums below once a SIMD routine has filled
            // them; six channels on the scalar path go as four, then two.
            std::size_t k = measured;
            if (path == SignalPath::Avx2) {
                sumRingsAvx2(rings, measured, subBlockIndex, samplesIn100ms, sums);
            } else if (path == SignalPath::Sse2) {
                sumRingsSse2(rings, measured, subBlockIndex, samplesIn100ms, sums);
            } else {
                k = 0;
            }
            for (; k + 4 <= measured; k += 4) {
                sumForwardTogether<4>(rings + k, subBlockIndex, samplesIn100ms, sums + k);
            }
            switch (measured - k) {
                case 3:
                    sumForwardTogether<3>(rings + k, subBlockIndex, samplesIn100ms, sums + k);
                    break;
                case 2:
                    sumForwardTogether<2>(rings + k, subBlockIndex, samplesIn100ms, sums + k);
                    break;
                case 1:
                    sumForwardTogether<1>(rings + k, subBlockIndex, samplesIn100ms, sums + k);
                    break;
                default:
                    break;
            }
            for (std::size_t r = 0; r < measured; ++r) {
                e += sums[r] * weights[r];
            }
        }
        subBlockEnergies.push_back(e);
        if (subBlockEnergies.size() > maxSubBlocks) {
            subBlockEnergies.pop_front();
        }
        subBlockIndex += samplesIn100ms;
    }
}

void Impl::addIntegrationBlock() {
    // Needs at least four sub-blocks in the history, as the sum walks back from the newest.
    const double sum = sumBackward(subBlockEnergies.end() - 1, 4);
    const double energy = sum / static_cast<double>(4 * samplesIn100ms);
    if (energy >= absoluteGateEnergy) {
        calculator->addBlock(energy);
    }
}

void Impl::addShorttermBlock() {
    // Needs a full history of maxSubBlocks entries.
    const double sum = sumBackward(subBlockEnergies.end() - 1, maxSubBlocks);
    const double energy = sum / static_cast<double>(maxSubBlocks * samplesIn100ms);
    if (energy >= absoluteGateEnergy) {
        calculator->addShortTermBlock(energy);
    }
}

// The interval must be at least one frame, since the sum is divided by it, and no longer than the
// ring.
double Impl::energyInInterval(std::uint64_t frames) const {
    const std::size_t channels = audioData.size();
    const std::uint64_t i = audioDataIndex;
    double total = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        if (channelMap[c] == Channel::Unused) {
            continue;
        }
        const double* ring = audioData[c].data();
        double e;
        if (i < frames) {
            // The interval wraps: the newest i frames at the start of the
            // ring, the rest at its end, taken from the newest backwards;
            // before the ring was first filled that rest is silence, whose
            // sum is +0.0 however it is added.
            const double s = sumForward(ring, i);
            // In a filled ring of 10 frames with i at 3 and 5 frames wanted, s covers indices 0 to
            // 2 and t covers 9, then 8.
            const double t = ringsFilled ? sumBackward(ring + (audioDataFrames - 1), frames - i) : 0.0;
            e = (t + s) + 0.0;
        } else {
            e = sumForward(ring + (i - frames), frames) + 0.0;
        }
        total += e * channelWeights[c];
    }
    return total / static_cast<double>(frames);
}

}  // namespace phonalis::detail
