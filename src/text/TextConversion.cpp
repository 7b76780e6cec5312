#include "text/TextConversion.h"

#include "platform/SystemCalls.h"

namespace quor {

// Each conversion asks the system for the size it needs first, so the buffer
// fits whatever the code page (single-byte, double-byte or UTF-8) and the
// text is never cut.

std::string WideToAnsi(const wchar16* text) {
    if (!text || !*text) return {};
    const auto& calls = sys::SystemCalls();
    const int needed = calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text, -1, nullptr, 0,
                                                 nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<size_t>(needed), '\0');
    if (calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text, -1, out.data(), needed, nullptr,
                                  nullptr) <= 0)
        return {};
    if (const size_t end = out.find('\0'); end != std::string::npos) out.resize(end);
    return out;
}

std::basic_string<wchar16> AnsiToWide(const char* text) {
    if (!text || !*text) return {};
    const auto& calls = sys::SystemCalls();
    const int needed = calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, text, -1, nullptr, 0);
    if (needed <= 0) return {};
    std::basic_string<wchar16> out(static_cast<size_t>(needed), wchar16{0});
    if (calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, text, -1, out.data(), needed) <= 0)
        return {};
    if (const size_t end = out.find(wchar16{0}); end != out.npos) out.resize(end);
    return out;
}

}  // namespace quor
