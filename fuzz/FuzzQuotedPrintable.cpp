// The quoted-printable encoder against a reference decoder, on text as the
// body preparation leaves it: every line of at most 76 characters, only
// printable ASCII, "=" only before two upper-case hex digits or a line end,
// no blank before a line end, nothing the data phase would misread, and the
// decoded text equal to what was encoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "FuzzWireText.h"
#include "message/CSMTPMessage.h"
#include "message/QuotedPrintable.h"

using namespace quor;

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Decode(const std::string& text) {
    std::string out;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find("\r\n", at);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        const std::string line = text.substr(at, end - at);
        QUOR_FUZZ_CHECK(line.size() <= 76);
        QUOR_FUZZ_CHECK(line.empty() || (line.back() != ' ' && line.back() != '\t'));
        bool soft = false;
        for (size_t i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            QUOR_FUZZ_CHECK((c >= 33 && c <= 126) || c == ' ' || c == '\t');
            if (c != '=') {
                out += static_cast<char>(c);
                continue;
            }
            if (i + 1 == line.size()) {
                soft = true;
                break;
            }
            QUOR_FUZZ_CHECK(i + 2 < line.size());
            const int high = Hex(line[i + 1]), low = Hex(line[i + 2]);
            QUOR_FUZZ_CHECK(high >= 0 && low >= 0);
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (last) {
            QUOR_FUZZ_CHECK(!soft);
            break;
        }
        if (!soft) out += "\r\n";
        at = end + 2;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSMTPMessage message;
    message.SetBodyText(std::string(reinterpret_cast<const char*>(data), size));
    const std::string encoded = EncodeQuotedPrintable(message.Body);
    fuzz::CheckDataPhaseText(encoded);
    QUOR_FUZZ_CHECK(Decode(encoded) == message.Body);
    return 0;
}
