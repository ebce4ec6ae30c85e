/*
 * Turns arbitrary bytes into text that can be shown without raw control characters, broken UTF-8
 * or bidirectional controls. printableText works from front to back: firstUtf8Sequence decodes the
 * next sequence, which is then copied or escaped. The decoded length moves the loop on, so it has
 * to be at least 1 for every outcome, the default result included.
 */
#include "phonalis/printable_text.hpp"

#include <cstdio>

namespace phonalis {

namespace {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

// Characters that reorder the text after them on a terminal.
bool isBidiControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

}  // namespace

// The text must not be empty, since the first byte is read without a check.
Utf8Sequence firstUtf8Sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;  // the allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start
        // overlong forms, and by F5 to FF.
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= text.size()) {
            return {0, i, false};
        }
        const unsigned char b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            // Only the well-formed start is counted. For E2 82 41 the length is 2, so the 41 is
            // decoded next as a letter of its own.
            return {0, i, false};
        }
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length, true};
}

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[12];
    while (!text.empty()) {
        const Utf8Sequence d = firstUtf8Sequence(text);
        if (!d.valid || isControl(d.codePoint)) {
            // Escapes the original bytes, not the code point: U+0085 comes out as \xc2\x85.
            for (std::size_t i = 0; i < d.length; ++i) {
                std::snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned char>(text[i]));
                out += escape;
            }
        } else if (isBidiControl(d.codePoint)) {
            std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(d.codePoint));
            out += escape;
        } else {
            out.append(text.substr(0, d.length));
        }
        text.remove_prefix(d.length);
    }
    return out;
}

}  // namespace phonalis
