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
#include "support/ReferenceQuotedPrintable.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSMTPMessage message;
    message.SetBodyText(std::string(reinterpret_cast<const char*>(data), size));
    const std::string encoded = EncodeQuotedPrintable(message.Body);
    fuzz::CheckDataPhaseText(fuzz::Stuffed(encoded));
    const auto decoded = test::DecodeQuotedPrintable(encoded);
    QUOR_FUZZ_CHECK(decoded && *decoded == message.Body);
    return 0;
}
