#include "message/TextCharsetDetector.h"

#include <cstring>

#include "message/Charset.h"
#include "platform/SystemCalls.h"

namespace quor {

void TextCharsetDetector::Add(const void* bytes, size_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length && length_ + i < 2; ++i) first_[length_ + i] = p[i];
    length_ += length;
    // Not UTF-8 means a byte outside ASCII came: nothing more can change.
    if (!utf8_) return;
    for (size_t i = 0; i < length;) {
        if (pending_ > 0) {
            const unsigned char b = p[i++];
            if (b < low_ || b > high_) {
                utf8_ = false;
                return;
            }
            --pending_;
            low_ = 0x80;
            high_ = 0xBF;
            continue;
        }
        // ASCII runs eight bytes at a time.
        uint64_t word = 0;
        while (i + sizeof word <= length) {
            std::memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080u) break;
            i += sizeof word;
        }
        while (i < length && p[i] < 0x80) ++i;
        if (i == length) return;
        const unsigned char b = p[i++];
        ascii_ = false;
        // The lead byte: how many bytes follow, and the range of the first
        // of them that keeps out overlong forms, surrogates and code points
        // past U+10FFFF.
        if (b >= 0xC2 && b <= 0xDF) {
            pending_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            pending_ = 2;
            if (b == 0xE0) low_ = 0xA0;
            if (b == 0xED) high_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            pending_ = 3;
            if (b == 0xF0) low_ = 0x90;
            if (b == 0xF4) high_ = 0x8F;
        } else {
            utf8_ = false;
            return;
        }
    }
}

std::string TextCharsetDetector::Charset() const {
    if (ascii_) return "us-ascii";
    if (length_ >= 2 &&
        ((first_[0] == 0xFF && first_[1] == 0xFE) || (first_[0] == 0xFE && first_[1] == 0xFF)))
        return "utf-16";
    if (utf8_ && pending_ == 0) return "utf-8";
    const std::string ansi = CharsetName(sys::SystemCalls().GetACP());
    return ansi == "utf-8" ? "unknown-8bit" : ansi;
}

}  // namespace quor
