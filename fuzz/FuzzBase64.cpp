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
#include "support/ReferenceBase64.h"

using namespace quor;

namespace {

// Decodes `text` (lines as described above); aborts on any deviation. When
// the input is a multiple of 57 bytes (whole lines), the text ends with one
// empty line: the last full line's CR LF, then the final one.
std::string Decode(const std::string& text, bool wholeLines) {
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
    std::string bytes;
    QUOR_FUZZ_CHECK(test::DecodeBase64(joined, bytes));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto bufferSize = static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(size)));
    std::vector<char> out(bufferSize, '#');
    const size_t written = EncodeBase64Lines(data, size, out.data());
    QUOR_FUZZ_CHECK(written + 1 <= bufferSize && written + 3 >= bufferSize);
    QUOR_FUZZ_CHECK(out[written] == '\0');
    const std::string text(out.data(), written);
    QUOR_FUZZ_CHECK(Decode(text, size % 57 == 0) ==
                    std::string(reinterpret_cast<const char*>(data), size));

    // In place: the input at the end of the buffer.
    std::vector<char> shared(bufferSize, '#');
    if (size > 0) std::memcpy(shared.data() + bufferSize - size, data, size);
    const size_t again =
        EncodeBase64Lines(reinterpret_cast<const unsigned char*>(shared.data() + bufferSize - size),
                          size, shared.data());
    QUOR_FUZZ_CHECK(again == written && std::string(shared.data(), again) == text);
    return 0;
}
