// The Base64 line encoder against a reference decoder: lines of exactly 76
// characters but the last, each ended by CR LF, only the Base64 alphabet,
// padding only at the end, decoding to the input; the same text when the
// input lies at the end of the output buffer (the in-place load).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "message/Base64.h"

using namespace quor;

namespace {

int Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes `text` (lines as described above); aborts on any deviation. When
// the input is a multiple of 57 bytes (whole lines), the text ends with one
// empty line: the last full line's CR LF, then the final one.
std::vector<uint8_t> Decode(const std::string& text, bool wholeLines) {
    std::string joined;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        QUOR_FUZZ_CHECK(end != std::string::npos);
        const size_t length = end - at;
        const bool last = end + 2 == text.size();
        QUOR_FUZZ_CHECK(length <= 76 && (length > 0 || (last && wholeLines)));
        if (!last) QUOR_FUZZ_CHECK(length == 76);
        if (last && wholeLines) QUOR_FUZZ_CHECK(length == 0);
        joined.append(text, at, length);
        at = end + 2;
    }
    QUOR_FUZZ_CHECK(joined.size() % 4 == 0);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < joined.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = joined[i + static_cast<size_t>(k)];
            if (c == '=') {
                QUOR_FUZZ_CHECK(i + 4 == joined.size() && k >= 2);
                ++pad;
                v[k] = 0;
            } else {
                QUOR_FUZZ_CHECK(pad == 0);
                v[k] = Value(c);
                QUOR_FUZZ_CHECK(v[k] >= 0);
            }
        }
        const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                           (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceEventLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto bufferSize = static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(size)));
    std::vector<char> out(bufferSize, '#');
    const size_t written = EncodeBase64Lines(data, size, out.data());
    QUOR_FUZZ_CHECK(written + 1 <= bufferSize && written + 3 >= bufferSize);
    QUOR_FUZZ_CHECK(out[written] == '\0');
    const std::string text(out.data(), written);
    QUOR_FUZZ_CHECK(Decode(text, size % 57 == 0) == std::vector<uint8_t>(data, data + size));

    // In place: the input at the end of the buffer.
    std::vector<char> shared(bufferSize, '#');
    if (size > 0) std::memcpy(shared.data() + bufferSize - size, data, size);
    const size_t again = EncodeBase64Lines(
        reinterpret_cast<const unsigned char*>(shared.data() + bufferSize - size), size,
        shared.data());
    QUOR_FUZZ_CHECK(again == written && std::string(shared.data(), again) == text);
    return 0;
}
