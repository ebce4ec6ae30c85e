#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace phonalis::scan {

// File names are bytes: nothing guarantees that they are UTF-8 or free of
// control characters. These turn a name into what each output can carry.

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool validUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart; well-formed text comes back unchanged.
std::string withReplacements(std::string_view text);

// The bytes of `text` as lower-case hexadecimal, two digits a byte: lossless
// for any name ("lat\xe9.wav" gives "6c6174e92e776176").
std::string hexBytes(std::string_view text);

// `text` for a terminal: control characters (C0, DEL, C1), bidirectional
// overrides and the bytes of ill-formed sequences written as \xNN (code
// points above U+00FF as \uNNNN); everything else as it is.
std::string printable(std::string_view text);

// Columns that `text` (well-formed UTF-8 without control characters, as
// printable() gives) takes on a terminal: wide East Asian characters take
// two, combining marks none, everything else one.
std::size_t displayWidth(std::string_view text);

// `stem` + `suffix`, the stem cut at a character boundary where the whole
// would pass the 255 bytes a file name may have (NAME_MAX).
std::string fittedName(std::string_view stem, std::string_view suffix);

}  // namespace phonalis::scan
