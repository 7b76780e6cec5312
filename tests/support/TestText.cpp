#include "TestText.h"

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

}  // namespace quor::test
