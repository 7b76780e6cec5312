/*
 * Writes a MIME parameter in percent-encoded form, on one line if it fits and otherwise as
 * numbered sections. Both forms begin with the line break that separates them from the header text
 * before them, so the caller appends the result directly after a value and adds the final line end
 * itself.
 */
#include "message/ExtendedParameter.h"

#include "message/HeaderFolding.h"

namespace quor {
namespace {

bool IsAttributeChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string PercentEncoded(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAttributeChar(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string ExtendedParameter(std::string_view name, std::string_view value,
                              const WireCharset& charset) {
    // The two quotes enclose the language field, which is left empty.
    const std::string head = charset.name + "''";
    const std::string whole = std::string(name) + "*=" + head + PercentEncoded(value);
    // The line: a blank, the parameter, and room for a ";" after it.
    if (1 + whole.size() + 1 <= kEncodedLineLength) return ";\r\n " + whole;

    std::string out;
    size_t at = 0;
    // The test for section 0 makes an empty value still produce one section when the name and
    // charset alone are too long for the short form.
    for (int section = 0; at < value.size() || section == 0; ++section) {
        std::string line = std::string(name) + "*" + std::to_string(section) + "*=";
        // Only the first section names the charset; a reader applies it to the joined sections.
        if (section == 0) line += head;
        // Whole characters while the line keeps within 78 with its ";".
        size_t end = at;
        std::string encoded;
        while (end < value.size()) {
            const size_t length = CharacterLength(charset, value, end);
            const std::string next = PercentEncoded(value.substr(end, length));
            // The two ones stand for the leading blank and a following ";". A section takes its
            // first character whatever its width, so `at` moves on each round.
            if (1 + line.size() + encoded.size() + next.size() + 1 > kEncodedLineLength && end > at)
                break;
            encoded += next;
            end += length;
        }
        out += ";\r\n " + line + encoded;
        at = end;
    }
    return out;
}

}  // namespace quor
