// Small helpers of the header tests: the UTF-8 wire charset, a hex digit's
// value, and a header text split at its CR LFs.
#pragma once

#include <string>
#include <vector>

#include "message/Charset.h"

namespace quor::test {

inline const WireCharset kUtf8{"utf-8", 65001};

inline int Hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The lines of `text`, each without its CR LF (the last one's included).
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

}  // namespace quor::test
