/*
 * Checks, repairs, measures and shortens names taken as raw bytes. The functions that need
 * characters walk the text alike: firstUtf8Sequence examines its front, and that sequence's length
 * is removed until nothing is left. hexBytes and fittedName work on the bytes themselves, and
 * printable hands its text to the library.
 */
#include "names.hpp"

#include <clocale>
#include <cstdio>
#include <cwchar>
#include <locale.h>

#include <phonalis/printable_text.hpp>

namespace phonalis::scan {

namespace {

// A UTF-8 LC_CTYPE for wcwidth, used by this thread only while measuring;
// null when the system has none.
locale_t utf8Locale() {
    // Made once, on first use, and kept for the whole run; later calls on any thread share it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// The main wide ranges, for a system without a UTF-8 locale.
int fallbackWidth(char32_t c) {
    if (c >= 0x0300 && c <= 0x036F) {
        return 0;
    }
    // U+4E2D falls in 0x2E80 to 0xA4CF and takes two columns; U+303F is left out of that range
    // because it is narrow.
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
                      (c >= 0x1F300 && c <= 0x1F64F) || (c >= 0x1F900 && c <= 0x1F9FF) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

}  // namespace

bool validUtf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence d = firstUtf8Sequence(text);
        if (!d.valid) {
            return false;
        }
        text.remove_prefix(d.length);
    }
    return true;
}

std::string withReplacements(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Utf8Sequence d = firstUtf8Sequence(text);
        if (d.valid) {
            out.append(text.substr(0, d.length));
        } else {
            // These three bytes are U+FFFD in UTF-8.
            out += "\xEF\xBF\xBD";
        }
        text.remove_prefix(d.length);
    }
    return out;
}

std::string hexBytes(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 is negative and its shift would index before
        // the table. Unsigned, it gives 14 and 9, hence "e9".
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string printable(std::string_view text) { return phonalis::printableText(text); }

std::size_t displayWidth(std::string_view text) {
    const locale_t utf8 = utf8Locale();
    // uselocale changes this thread alone, where setlocale would change the whole process. The
    // previous locale is put back before returning.
    const locale_t previous = utf8 != nullptr ? uselocale(utf8) : nullptr;
    std::size_t width = 0;
    while (!text.empty()) {
        const Utf8Sequence d = firstUtf8Sequence(text);
        int w = 1;
        if (d.valid) {
            w = utf8 != nullptr ? wcwidth(static_cast<wchar_t>(d.codePoint)) : fallbackWidth(d.codePoint);
            w = w < 0 ? 1 : w;  // unassigned code points
        }
        width += static_cast<std::size_t>(w);
        text.remove_prefix(d.length);
    }
    if (utf8 != nullptr) {
        uselocale(previous);
    }
    return width;
}

std::string fittedName(std::string_view stem, std::string_view suffix) {
    constexpr std::size_t nameMax = 255;
    std::size_t keep = stem.size();
    if (keep + suffix.size() > nameMax) {
        keep = suffix.size() < nameMax ? nameMax - suffix.size() : 0;
        // A byte of the form 10xxxxxx at the cut means that a character would be split, so the cut
        // moves back to its first byte. A stem of 260 bytes with ".flac" starts at 250; if bytes
        // 249 to 251 are one character, it ends at 249.
        while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
            --keep;
        }
    }
    return std::string(stem.substr(0, keep)) + std::string(suffix);
}

}  // namespace phonalis::scan
