#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results.hpp"

namespace phonalis::scan {

// Measurement states saved by --save-state and read back by --merge: one
// phonalis::MeterState per measured input (its calculator's blocks, peaks,
// frames, rate and channel count) in the library's byte format, so that an
// album can be measured later, or from scans on several machines, without
// decoding the audio again.

// Where --save-state DIR puts the state of `input`: DIR/NAME.phst after the
// input's file name ("standard-input.phst" for "-"), the name cut (at a
// character) where NAME.phst would pass the 255 bytes a name may have.
std::string statePathFor(const std::string& folder, const std::string& input);

// The bytes of a measured file's state, recording the input it came from
// (its path as given, size and modification time; none for standard input).
std::vector<std::uint8_t> stateBytes(const FileResult& file);

// Why the existing file at `statePath` must not be replaced by the state of
// `input`: it holds the state of another input, or of an input it does not
// name (a state written before states recorded theirs), or is no state at
// all. Empty when there is no file there or it holds the state of this
// input (the same path as given, or a path to the same file).
std::string foreignState(const std::string& statePath, const std::string& input);

// A saved state read back as a result: its figures are those a state holds
// (integrated loudness, range and its bounds, relative gate, peaks, duration);
// the maxima of momentary and short-term loudness, which it does not hold,
// are NaN (not measured). A file that cannot be read or is not a valid state
// comes back with its error.
FileResult readSavedState(const std::string& path);

// The album of saved states: their blocks pooled (phonalis::mergeStates),
// peaks the largest, durations summed in order.
AlbumResult mergeSavedStates(const std::vector<const FileResult*>& files);

}  // namespace phonalis::scan
