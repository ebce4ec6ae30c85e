/*
 * Lays out presets as text in two columns, the name in the first 18 characters and the
 * description, limits and source in the remaining 82. Each wrapped block ends its own last line,
 * so the caller only supplies the indent before the second and third blocks.
 */
#include "presets.hpp"

namespace phonalis::scan {

namespace {

// `text` in lines of at most `width` characters (counting UTF-8 sequences as
// one), broken at spaces, every line after the first indented by `indent`.
std::string wrapped(const std::string& text, std::size_t width, const std::string& indent) {
    std::string out;
    std::string line;
    auto length = [](const std::string& s) {
        std::size_t n = 0;
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte é counts
        // once.
        for (const char c : s) {
            n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
        }
        return n;
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        end = end == std::string::npos ? text.size() : end;
        const std::string word = text.substr(start, end - start);
        // With a width of 82, a line of 78 and a word of 4 would make 83, so the word starts a new
        // line. A word longer than the width is kept whole.
        if (!line.empty() && length(line) + 1 + length(word) > width) {
            out += line + "\n" + indent;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    return out + line + "\n";
}

}  // namespace

std::string presetListing(const std::vector<Preset>& presets) {
    constexpr std::size_t column = 18;
    constexpr std::size_t width = 100 - column;
    const std::string indent(column, ' ');
    std::string text;
    for (const Preset& p : presets) {
        text += p.name + std::string(p.name.size() < column ? column - p.name.size() : 1, ' ') +
                wrapped(p.description, width, indent) + indent + wrapped(describeLimits(p), width, indent) +
                indent + wrapped("source: " + p.source, width, indent);
    }
    return text;
}

}  // namespace phonalis::scan
