// IdnToAscii on libidn2: IDNA2008 with the UTS #46 mapping, non-transitional
// (straße.de is xn--strae-oqa.de), as browsers and curl resolve names.
#include <idn2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/unix/UnixCalls.h"
#include "text/Utf.h"

namespace quor::sys::unix_impl {

int IdnToAscii(Dword, const wchar16* unicode, int unicodeLength, wchar16* ascii, int asciiLength) {
    if (!unicode || unicodeLength == 0 || unicodeLength < -1 || asciiLength < 0 ||
        (asciiLength > 0 && !ascii)) {
        errno = EINVAL;
        return 0;
    }
    const bool terminated = unicodeLength == -1;
    const std::u16string_view text(unicode, terminated ? std::char_traits<char16_t>::length(unicode)
                                                       : static_cast<size_t>(unicodeLength));
    const std::string utf8 = utf::Utf16ToUtf8(text);
    if (utf8.find('\0') != std::string::npos) {
        errno = EINVAL;
        return 0;
    }
    char* out = nullptr;
    const int rc =
        idn2_lookup_u8(reinterpret_cast<const uint8_t*>(utf8.c_str()),
                       reinterpret_cast<uint8_t**>(&out), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) {
        errno = rc;
        return 0;
    }
    // libidn2 lets an empty label through ("a..b"); Win32 refuses such a
    // name, and so does this stand-in, with EINVAL.
    const std::string_view name(out);
    if (name.empty() || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string_view::npos) {
        idn2_free(out);
        errno = EINVAL;
        return 0;
    }
    const size_t length = name.size() + (terminated ? 1 : 0);
    int result = static_cast<int>(length);
    if (asciiLength > 0) {
        if (length > static_cast<size_t>(asciiLength)) {
            errno = ENOBUFS;  // ERROR_INSUFFICIENT_BUFFER's stand-in
            result = 0;
        } else {
            for (size_t i = 0; i < length; ++i) ascii[i] = static_cast<unsigned char>(out[i]);
        }
    }
    idn2_free(out);
    return result;
}

}  // namespace quor::sys::unix_impl
