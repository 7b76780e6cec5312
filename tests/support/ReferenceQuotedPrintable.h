// A quoted-printable decoder written apart from the library's encoder, for
// checking its text strictly: lines of at most 76 characters, only printable
// ASCII, blanks and tabs, no blank or tab before a line end, and "=" only
// before two upper-case hex digits or as the soft break that ends a line
// (never the last one). Header-only, so that the fuzz targets use it without
// the rest of the test support.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::test {

// The text `encoded` stands for; nothing when it breaks any rule above.
inline std::optional<std::string> DecodeQuotedPrintable(std::string_view encoded) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t at = 0; at <= encoded.size();) {
        size_t end = encoded.find("\r\n", at);
        const bool last = end == std::string_view::npos;
        if (last) end = encoded.size();
        const std::string_view line = encoded.substr(at, end - at);
        if (line.size() > 76) return std::nullopt;
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return std::nullopt;
        bool soft = false;
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            if (!((c >= 33 && c <= 126) || c == ' ' || c == '\t')) return std::nullopt;
            if (c != '=') {
                out += static_cast<char>(c);
                continue;
            }
            if (i + 1 == line.size()) {
                soft = true;
                break;
            }
            if (i + 2 >= line.size()) return std::nullopt;
            const int high = hex(line[i + 1]), low = hex(line[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (last) {
            if (soft) return std::nullopt;
            break;
        }
        if (!soft) out += "\r\n";
        at = end + 2;
    }
    return out;
}

}  // namespace quor::test
