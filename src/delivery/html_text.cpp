#include "html_text.hpp"

#include "phonalis/printable_text.hpp"

namespace phonalis::html {

// printableText writes escapes of backslashes, letters and digits only, and
// passes the five characters HTML gives a meaning to as they are, so they
// can be made entities after it.
std::string text(std::string_view s) {
    const std::string printable = printableText(s);
    std::string out;
    out.reserve(printable.size());
    for (const char c : printable) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace phonalis::html
