#include "message/QuotedPrintable.h"

namespace quor {
namespace {

// Characters on one encoded line before its soft break "=".
constexpr size_t kMaxLineLength = 75;

bool IsLineEnd(std::string_view text, size_t at) {
    return at == text.size() || (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    size_t lineLength = 0;
    bool afterSoftBreak = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            lineLength = 0;
            afterSoftBreak = false;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool blank = byte == ' ' || byte == '\t';
        bool literal =
            (byte >= 33 && byte <= 126 && byte != '=') || (blank && !IsLineEnd(text, i + 1));
        const size_t width = literal ? 1 : 3;
        if (lineLength + width > kMaxLineLength) {
            out += "=\r\n";
            lineLength = 0;
            afterSoftBreak = true;
        }
        // At the start of an encoded line: a "-" could begin a boundary
        // delimiter and the "F" of "From " is mangled by mbox relays, so both
        // are written encoded; a dot only after a soft break, so that the
        // encoding adds no line that begins with one.
        if (lineLength == 0 && (byte == '-' || (byte == '.' && afterSoftBreak) ||
                                (byte == 'F' && text.substr(i, 5) == "From ")))
            literal = false;
        if (literal) {
            out += static_cast<char>(byte);
            ++lineLength;
        } else {
            out += '=';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
            lineLength += 3;
        }
    }
    return out;
}

}  // namespace quor
