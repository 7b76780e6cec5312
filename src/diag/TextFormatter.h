// A bounded printf-style formatter over the build's character type.
//
// It knows exactly the conversions the library's entry texts use:
//   %s  a zero-terminated text of the build's character type ("(null)" for null)
//   %d  an int
//   %u  an unsigned int
//   %%  a percent sign
// Anything else after a '%' is copied as it stands. Writing it ourselves
// instead of calling vsprintf/vswprintf gives the 8-bit and the 16-bit builds
// the same text on every platform and C runtime.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "text/Text.h"

namespace quor {

class TextFormatter {
public:
    // Writes into buffer[0 .. capacity-1]; capacity counts the terminating 0
    // and must be at least 1.
    TextFormatter(tchar* buffer, size_t capacity);
    TextFormatter(const TextFormatter&) = delete;
    TextFormatter& operator=(const TextFormatter&) = delete;

    // Appends the formatted text. A null format appends nothing. Text that
    // does not fit is cut; in the wide build a cut never leaves half of a
    // surrogate pair behind. The buffer stays zero-terminated.
    void Format(const tchar* format, va_list args);

    // Units written so far, without the terminating 0.
    size_t Length() const { return length_; }
    // True when some of the text did not fit.
    bool Truncated() const { return truncated_; }

private:
    void Put(tchar c);
    void PutText(const tchar* text);
    void PutNumber(unsigned long long magnitude, bool negative);

    tchar* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool truncated_ = false;
};

// Formats into buffer (capacity units including the 0) and returns the
// length written.
size_t FormatText(tchar* buffer, size_t capacity, const tchar* format, ...);

}  // namespace quor
