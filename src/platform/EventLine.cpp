/*
 * Builds a log line from its parts, passing only the text through EscapedLine; the source goes in
 * as given, so line breaks must be kept out of it.
 */
#include "platform/EventLine.h"

namespace quor::sys {

const char* EventTypeName(uint16_t type) {
    switch (type) {
        case 0x0000: return "success";
        case 0x0002: return "warning";
        case 0x0004: return "information";
        // Type 0x0001 lands here, as does any unlisted value.
        default: return "error";
    }
}

std::string EscapedLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that UTF-8 bytes such as 0xC3 compare above 0x20 and the shift below gives
        // an index from 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\t' || (byte >= 0x20 && byte != 0x7F)) {
            line += c;
        } else {
            line += "\\x";
            // High digit first: byte 0x1B becomes \x1B.
            line += kHex[byte >> 4];
            line += kHex[byte & 0xF];
        }
    }
    return line;
}

std::string EventLine(std::string_view source, long pid, uint16_t type, int32_t eventId,
                      std::string_view text) {
    std::string line(source);
    line += '[';
    line += std::to_string(pid);
    line += "]: ";
    line += EventTypeName(type);
    line += ' ';
    line += std::to_string(eventId);
    line += ": ";
    line += EscapedLine(text);
    line += '\n';
    return line;
}

}  // namespace quor::sys
