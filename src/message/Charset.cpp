/*
 * Picks the charset label from the build or the system's ANSI code page, and measures characters
 * by that same code page so that encoders can cut between them.
 */
#include "message/Charset.h"

#include "platform/SystemCalls.h"
#include "text/Text.h"

namespace quor {

std::string CharsetName(unsigned codePage) {
    if (codePage >= 1250 && codePage <= 1258) return "windows-" + std::to_string(codePage);
    switch (codePage) {
        case 874: return "windows-874";
        case 932: return "shift_jis";
        case 936: return "gbk";
        case 949: return "euc-kr";
        case 950: return "big5";
        case 65001: return "utf-8";
        default: return "unknown-8bit";
    }
}

WireCharset MessageCharset() {
    constexpr unsigned kUtf8 = 65001;
    // The 16-bit build never asks for the ANSI code page.
    const unsigned codePage = kWideBuild ? kUtf8 : sys::SystemCalls().GetACP();
    return {CharsetName(codePage), codePage};
}

// `at` must lie inside the text. In UTF-8, E2 82 41 gives 2: the lead byte promises three, but 41
// is no continuation byte. A stray continuation byte counts as one character, so a caller's loop
// still advances.
size_t CharacterLength(const WireCharset& charset, std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 1;
    if (lead >= 0x80) {
        switch (charset.codePage) {
            case 65001: length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; break;
            case 932:
                length = (lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC) ? 2 : 1;
                break;
            case 936:
            case 949:
            case 950: length = lead >= 0x81 && lead <= 0xFE ? 2 : 1; break;
            default: break;
        }
    }
    size_t end = at + 1;
    // A UTF-8 sequence ends at its first byte that is no continuation byte.
    while (end < text.size() && end < at + length &&
           (charset.codePage != 65001 || (byte(end) & 0xC0) == 0x80))
        ++end;
    return end - at;
}

// True for an empty text, so an empty body is labelled us-ascii.
bool IsAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace quor
