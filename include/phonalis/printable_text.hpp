#pragma once

// File names are bytes: nothing guarantees that they are UTF-8 or free of
// control characters. Messages that name a file show it through this.

#include <string>
#include <string_view>

#include "phonalis/export.hpp"

namespace phonalis {

// `text` for a terminal or a log: control characters (C0, DEL, C1),
// bidirectional overrides and the bytes of ill-formed UTF-8 sequences
// written as \xNN (code points above U+00FF as \uNNNN); everything else as
// it is.
PHONALIS_API std::string printableText(std::string_view text);

}  // namespace phonalis
