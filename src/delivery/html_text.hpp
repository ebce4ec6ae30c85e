#pragma once

// Text for an HTML page from strings the user controls: file names are bytes,
// not necessarily UTF-8, and may hold anything but NUL and '/'.

#include <string>
#include <string_view>

namespace phonalis::html {

// `text` as HTML character data or an attribute value in double quotes:
// & < > " ' as entities; well-formed UTF-8 as it is; control characters
// (C0, DEL, C1) and the bytes of ill-formed sequences as \xNN, and the
// controls that reorder text after them (U+202A to U+202E, U+2066 to
// U+2069) as \uNNNN, so that nothing in a name can change what the page
// shows around it.
std::string text(std::string_view text);

}  // namespace phonalis::html
