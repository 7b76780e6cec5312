/*
 * Binds the shared UTF templates to wchar16; callers cannot learn whether anything was replaced.
 */
#include "text/Utf8.h"

#include "text/Utf.h"

namespace quor {

std::string Utf16ToUtf8(std::basic_string_view<wchar16> text) {
    return utf::Utf16ToUtf8<wchar16>(text);
}

std::basic_string<wchar16> Utf8ToUtf16(std::string_view bytes) {
    return utf::Utf8ToUtf16<wchar16>(bytes);
}

}  // namespace quor
