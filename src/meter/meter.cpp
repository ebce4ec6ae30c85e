/*
 * Construction, moving and destruction of a meter, which owns its record through a unique_ptr and
 * keeps mode, channel count and sample rate beside it.
 */
#include "phonalis/meter.hpp"

#include "meter/impl.hpp"

namespace phonalis::detail {

Meter::Meter(ChannelCount channels, SampleRate sampleRate, Mode mode)
    : mode(mode),
      channels(channels.value()),
      sampleRate(sampleRate.value()),
      impl(std::make_unique<Impl>(static_cast<std::uint32_t>(this->channels),
                                  static_cast<std::uint64_t>(this->sampleRate), mode)) {}

// Adopts a record built elsewhere, which must match the given parameters.
Meter::Meter(ChannelCount channels, SampleRate sampleRate, Mode mode, std::unique_ptr<Impl> record) noexcept
    : mode(mode), channels(channels.value()), sampleRate(sampleRate.value()), impl(std::move(record)) {}

// The source keeps its parameters but loses its record, so record() throws on it.
Meter::Meter(Meter&& other) noexcept
    : mode(other.mode), channels(other.channels), sampleRate(other.sampleRate), impl(std::move(other.impl)) {}

Meter& Meter::operator=(Meter&& other) noexcept {
    if (this != &other) {
        mode = other.mode;
        channels = other.channels;
        sampleRate = other.sampleRate;
        impl = std::move(other.impl);  // takes the new record, then destroys the old one
    }
    return *this;
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
Meter::~Meter() = default;

}  // namespace phonalis::detail
