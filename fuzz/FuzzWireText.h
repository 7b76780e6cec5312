// Checks of text on its way into the data phase, shared by the body and the
// quoted-printable targets.
#pragma once

#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "smtp/DataPhaseWriter.h"

namespace quor::fuzz {

// `text` as the data phase sends it, from a line start: its line-leading
// dots doubled.
inline std::string Stuffed(std::string_view text) {
    std::string out;
    bool atLineStart = true;
    DataPhaseWriter::Stuff(text, atLineStart, &out);
    return out;
}

// No bare CR or LF, and no line that is a lone "." (which would end the
// data early). `text` is data as it is sent (Stuffed), from a line start.
inline void CheckDataPhaseText(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') QUOR_FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n');
        if (text[i] == '\n') QUOR_FUZZ_CHECK(i > 0 && text[i - 1] == '\r');
    }
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string_view::npos) end = text.size();
        QUOR_FUZZ_CHECK(text.substr(at, end - at) != ".");
        at = end + 2;
    }
}

}  // namespace quor::fuzz
