/*
 * Turns header text that plain ASCII cannot carry into a list of encoded words. EncodeWords prices
 * both encodings with QLength and BLength, settles on one for the whole text, then cuts the text
 * into slices that fit and hands each to AppendQ or AppendB. The length functions predict what the
 * Append functions write, so the two sides have to change together or words outgrow their limit.
 */
#include "message/EncodedWords.h"

#include "message/Base64.h"

namespace quor {
namespace {

bool IsQLiteral(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

size_t QLength(unsigned char c) { return IsQLiteral(c) || c == ' ' ? 1 : 3; }

size_t BLength(size_t bytes) { return (bytes + 2) / 3 * 4; }

void AppendQ(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == ' ') {
            out += '_';
        } else if (IsQLiteral(c)) {
            out += ch;
        } else {
            out += '=';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

void AppendB(std::string& out, std::string_view bytes) {
    // At most 50 bytes per word: one Base64 line, whose CR LF is dropped.
    std::string line(static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(bytes.size()))),
                     '\0');
    const size_t written = EncodeBase64Lines(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size(), line.data());
    out.append(line.data(), written >= 2 ? written - 2 : 0);
}

}  // namespace

bool NeedsEncodedWords(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Outside ASCII, or a control that a header may not hold raw (a tab
        // is a blank there).
        if (c >= 0x7F || (c < 0x20 && c != '\t')) return true;
    }
    // The second search starts after the opener so that one "?" cannot serve both marks: "=?="
    // alone does not count.
    const size_t open = text.find("=?");
    return open != std::string_view::npos && text.find("?=", open + 2) != std::string_view::npos;
}

std::vector<std::string> EncodeWords(std::string_view text, const WireCharset& charset,
                                     size_t firstLength) {
    size_t qTotal = 0;
    for (char c : text) qTotal += QLength(static_cast<unsigned char>(c));
    // A tie goes to Q. "Café" with a one-byte é costs 3 + 3 = 6 in Q against 8 in B; with a
    // two-byte é it costs 3 + 6 = 9 against 8, and B wins.
    const bool q = qTotal <= BLength(text.size());
    const std::string prefix = "=?" + charset.name + (q ? "?q?" : "?b?");
    const size_t overhead = prefix.size() + 2;  // and "?="

    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        const size_t limit = words.empty() ? firstLength : kMaxEncodedWordLength;
        // The subtraction is unsigned and would wrap to a huge room if the limit were below the
        // overhead.
        const size_t room = limit > overhead ? limit - overhead : 0;
        // Whole characters while they fit, and always at least one.
        size_t end = start, encoded = 0;
        while (end < text.size()) {
            const size_t length = CharacterLength(charset, text, end);
            size_t grown = 0;
            if (q) {
                grown = encoded;
                for (size_t i = end; i < end + length; ++i)
                    grown += QLength(static_cast<unsigned char>(text[i]));
            } else {
                // Padding ties the Base64 length to the whole slice (3 bytes give 4 characters, 4
                // bytes give 8), so it is computed anew from `start`, not summed per character.
                grown = BLength(end + length - start);
            }
            // Without `end > start`, a character wider than the room would give an empty slice and
            // the outer loop would never advance.
            if (grown > room && end > start) break;
            encoded = grown;
            end += length;
        }
        std::string word = prefix;
        if (q) {
            AppendQ(word, text.substr(start, end - start));
        } else {
            AppendB(word, text.substr(start, end - start));
        }
        word += "?=";
        words.push_back(std::move(word));
        start = end;
    }
    return words;
}

}  // namespace quor
