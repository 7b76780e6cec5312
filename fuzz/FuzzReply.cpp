// The reply reader's buffer fed a byte stream from the server side, in
// pieces as the reader receives them (never more than it has room for),
// with a buffer size from the input. Checked against a reference reading of
// the same stream: the reply is found exactly when its final line (the
// first complete line that is no continuation "ddd-") arrives with every
// line before it short enough to pass through the buffer, the final line
// is the reference's, and its code is what sscanf's "%3d" reads there.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "smtp/ReplyBuffer.h"

using namespace quor;

namespace {

bool IsContinuation(const std::string& line) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return line.size() >= 4 && digit(line[0]) && digit(line[1]) && digit(line[2]) && line[3] == '-';
}

struct Expected {
    bool found = false;
    std::string finalLine;
};

// Lines that do not fit the buffer with their terminator stop the reader.
Expected Reference(const std::string& stream, size_t capacity) {
    Expected e;
    for (size_t at = 0;;) {
        const size_t end = stream.find("\r\n", at);
        if (end == std::string::npos) return e;
        if (end + 2 - at > capacity) return e;
        std::string line = stream.substr(at, end - at);
        if (!IsContinuation(line)) {
            e.found = true;
            e.finalLine = std::move(line);
            return e;
        }
        at = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The buffer: 8 to 1031 units; the piece sizes come from a small generator.
    const int bufferSize = 8 + ((data[0] << 2 | data[1] >> 6) % 1024);
    uint32_t state = data[1] | 1u;
    const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);

    std::vector<tchar> storage(static_cast<size_t>(bufferSize));
    ReplyBuffer reply(storage.data(), bufferSize, QT("\r\n"));
    size_t fed = 0;
    bool found = false;
    while (!found) {
        reply.MakeRoom();
        if (reply.Room() == 0 || fed == stream.size()) break;
        state = state * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(
            {1 + (state >> 16) % 300, static_cast<size_t>(reply.Room()), stream.size() - fed});
        reply.Add(std::string_view(stream).substr(fed, piece));
        fed += piece;
        QUOR_FUZZ_CHECK(reply.Text().size() < static_cast<size_t>(bufferSize));
        QUOR_FUZZ_CHECK(storage[reply.Text().size()] == 0);
        found = reply.FindFinalLine();
    }

    const Expected expected = Reference(stream, static_cast<size_t>(bufferSize - 1));
    QUOR_FUZZ_CHECK(found == expected.found);
    if (!found) return 0;
    reply.CutAtFinalLine();
    const std::string last(reply.LastLine());
    QUOR_FUZZ_CHECK(last == expected.finalLine);
    QUOR_FUZZ_CHECK(reply.Text().size() >= last.size() &&
                    reply.Text().substr(reply.Text().size() - last.size()) == last);

    int code = 0, reference = 0;
    const bool parsed = ParseReplyCode(reply.LastLine(), code);
    const bool referenceParsed = std::sscanf(last.c_str(), "%3d", &reference) == 1;
    // sscanf stops at a NUL byte; the reader reads the line as it is.
    if (last.find('\0') == std::string::npos) {
        QUOR_FUZZ_CHECK(parsed == referenceParsed);
        if (parsed) QUOR_FUZZ_CHECK(code == reference);
    }
    return 0;
}
