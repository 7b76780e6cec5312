#include "platform/TextConversion.h"

#include <algorithm>

#include "platform/SystemCalls.h"
#include "text/Utf8.h"

namespace quor {

// Each conversion asks the system for the size it needs first, so the buffer
// fits whatever the code page (single-byte, double-byte or UTF-8) and the
// text is never cut.

std::string WideToAnsi(const wchar16* text) {
    if (!text || !*text) return {};
    const int needed = sys::SystemCalls().WideCharToMultiByte(sys::kCodePageAnsi, 0, text, -1,
                                                              nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    if (sys::SystemCalls().WideCharToMultiByte(sys::kCodePageAnsi, 0, text, -1, out.data(), needed,
                                               nullptr, nullptr) <= 0)
        return {};
    if (const size_t end = out.find('\0'); end != std::string::npos) out.resize(end);
    return out;
}

std::basic_string<wchar16> AnsiToWide(const char* text) {
    if (!text || !*text) return {};
    const int needed =
        sys::SystemCalls().MultiByteToWideChar(sys::kCodePageAnsi, 0, text, -1, nullptr, 0);
    if (needed <= 0) return {};
    std::basic_string<wchar16> out(static_cast<size_t>(needed), wchar16{0});
    if (sys::SystemCalls().MultiByteToWideChar(sys::kCodePageAnsi, 0, text, -1, out.data(),
                                               needed) <= 0)
        return {};
    if (const size_t end = out.find(wchar16{0}); end != out.npos) out.resize(end);
    return out;
}

namespace {

// Converts `in` run by run between its NUL units with `convert` (which stops
// at a NUL), so that a NUL stays a NUL and nothing after it is lost.
template <typename Out, typename In, typename Convert>
Out ConvertRuns(std::basic_string_view<In> in, Convert convert) {
    Out out;
    std::basic_string<In> run;
    size_t at = 0;
    while (at < in.size()) {
        const size_t nul = std::min(in.find(In{0}, at), in.size());
        if (nul > at) {
            run.assign(in.substr(at, nul - at));
            out += convert(run.c_str());
        }
        if (nul < in.size()) out += typename Out::value_type{0};
        at = nul + 1;
    }
    return out;
}

}  // namespace

std::string ToWire(tstring_view text) {
#if QUOR_WIDE
    return Utf16ToUtf8(text);
#else
    return std::string(text);
#endif
}

tstring FromWire(std::string_view bytes) {
#if QUOR_WIDE
    return Utf8ToUtf16(bytes);
#else
    return tstring(bytes);
#endif
}

std::basic_string<wchar16> ToUtf16(tstring_view text) {
#if QUOR_WIDE
    return std::basic_string<wchar16>(text);
#else
    return ConvertRuns<std::basic_string<wchar16>>(text, AnsiToWide);
#endif
}

std::string ToUtf8(tstring_view text) {
#if QUOR_WIDE
    return Utf16ToUtf8(text);
#else
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || sys::SystemCalls().GetACP() == 65001) return std::string(text);
    return Utf16ToUtf8(ToUtf16(text));
#endif
}

std::string ToSystem(tstring_view text) {
#if QUOR_WIDE
    return ConvertRuns<std::string>(text, WideToAnsi);
#else
    return std::string(text);
#endif
}

tstring FromSystem(std::string_view bytes) {
#if QUOR_WIDE
    return ConvertRuns<tstring>(bytes, AnsiToWide);
#else
    return tstring(bytes);
#endif
}

}  // namespace quor
