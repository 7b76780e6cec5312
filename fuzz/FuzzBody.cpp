// The body preparation: a text set, then a second one appended (the input
// split at its first NUL, or whole). What reaches the wire (its dots doubled
// by the data phase) never holds a bare
// CR or LF nor a lone "." line, and setting the two pieces one after the
// other gives the same body as setting their concatenation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "FuzzWireText.h"
#include "message/CSMTPMessage.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string first = input.substr(0, cut);
    const std::string second = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    CSMTPMessage pieces;
    pieces.SetBodyText(first);
    fuzz::CheckDataPhaseText(fuzz::Stuffed(pieces.Body));
    pieces.AppendBodyText(second);
    const std::string sent = fuzz::Stuffed(pieces.Body);
    fuzz::CheckDataPhaseText(sent);
    // The end of data follows the body directly: its "\r\n.\r\n" is the
    // first one in the data.
    QUOR_FUZZ_CHECK((sent + "\r\n.\r\n").find("\r\n.\r\n") == sent.size());

    CSMTPMessage whole;
    whole.SetBodyText(first + second);
    QUOR_FUZZ_CHECK(pieces.Body == whole.Body);
    return 0;
}
