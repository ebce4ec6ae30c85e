#pragma once

// File names are bytes: nothing guarantees that they are UTF-8 or free of
// control characters. Messages that name a file show it through this.

#include <cstddef>
#include <string>
#include <string_view>

#include "phonalis/export.hpp"

namespace phonalis {

// One step of UTF-8 decoding: the code point and the length of the
// well-formed sequence at the start of a text, or for an ill-formed one the
// length of its maximal subpart (at least one byte) and valid == false.
struct Utf8Sequence {
    char32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};

// The sequence at the start of `text`, which must not be empty.
PHONALIS_API Utf8Sequence firstUtf8Sequence(std::string_view text);

// `text` for a terminal or a log: control characters (C0, DEL, C1),
// bidirectional overrides and the bytes of ill-formed UTF-8 sequences
// written as \xNN (code points above U+00FF as \uNNNN); everything else as
// it is.
PHONALIS_API std::string printableText(std::string_view text);

}  // namespace phonalis
