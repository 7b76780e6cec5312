// IdnToAscii on libidn2: IDNA2008 with the UTS #46 mapping, non-transitional
// (straße.de is xn--strae-oqa.de), as browsers and curl resolve names.
// libidn2 (with libunistring) is loaded at the first name that needs it.
#include <idn2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/unix/LazyLibrary.h"
#include "platform/unix/UnixCalls.h"
#include "text/Utf.h"

namespace quor::sys::unix_impl {
namespace {

// libidn2's two calls, found at the first use; null when it cannot be loaded.
struct Idn2 {
    decltype(&idn2_lookup_u8) lookup = nullptr;
    decltype(&idn2_free) free = nullptr;
};

const Idn2& Idn2Library() {
    static const Idn2 calls = [] {
        static LazyLibrary library("libidn2.so.0");
        Idn2 found;
        found.lookup = reinterpret_cast<decltype(&idn2_lookup_u8)>(library.Find("idn2_lookup_u8"));
        found.free = reinterpret_cast<decltype(&idn2_free)>(library.Find("idn2_free"));
        if (!found.lookup || !found.free) found = Idn2{};
        return found;
    }();
    return calls;
}

}  // namespace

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
    const Idn2& idn2 = Idn2Library();
    if (!idn2.lookup) {
        errno = ENOSYS;  // no libidn2 on this system
        return 0;
    }
    char* out = nullptr;
    const int rc =
        idn2.lookup(reinterpret_cast<const uint8_t*>(utf8.c_str()),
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
        idn2.free(out);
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
    idn2.free(out);
    return result;
}

}  // namespace quor::sys::unix_impl
