/*
 * Converts test texts between UTF-8 and the build's text type: the wide build transcodes, while
 * the 8-bit build copies bytes, except in HostText.
 */
#include "TestText.h"

#include "platform/TextConversion.h"
#include "text/Utf.h"

namespace quor::test {

std::string Utf8(tstring_view text) {
#if QUOR_WIDE
    return utf::Utf16ToUtf8(text);
#else
    return std::string(text);
#endif
}

tstring T(std::string_view utf8) {
#if QUOR_WIDE
    return utf::Utf8ToUtf16<tchar>(utf8);
#else
    return tstring(utf8);
#endif
}

std::optional<tstring> HostText(std::string_view utf8) {
#if QUOR_WIDE
    return T(utf8);
#else
    const std::basic_string<wchar16> wide = utf::Utf8ToUtf16<wchar16>(utf8);
    const std::string ansi = WideToAnsi(wide.c_str());
    // Converting back exposes characters that the code page replaced.
    if (AnsiToWide(ansi.c_str()) != wide) return std::nullopt;
    return ansi;
#endif
}

}  // namespace quor::test
