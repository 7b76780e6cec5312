// A JSON string literal, header-only: the Linux event-log file and the
// end-to-end host write their texts with it.
#pragma once

#include <string>
#include <string_view>

namespace quor::json {

// `utf8` between double quotes with '"', '\\' and every control character
// escaped: the short forms for \n, \r and \t, "\u00XX" (upper-case digits)
// for the others and for DEL. Other bytes are copied as they are, so the
// result is valid JSON when `utf8` is valid UTF-8.
inline std::string Quoted(std::string_view utf8) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u00";
                    out += kDigits[byte >> 4];
                    out += kDigits[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace quor::json
