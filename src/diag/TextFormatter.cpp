/*
 * Builds a zero-terminated text in the caller's fixed buffer. Format walks the format string and
 * passes plain characters, %s texts and decimal digits to Put, which alone appends and checks for
 * room. Once a unit does not fit, truncated_ stays set, Format and PutText stop, and Put ignores
 * whatever still arrives.
 */
#include "diag/TextFormatter.h"

namespace quor {
namespace {

constexpr bool IsHighSurrogate(tchar c) {
    if constexpr (kWideBuild) {
        const auto unit = static_cast<unsigned>(c);
        return unit >= 0xD800u && unit <= 0xDBFFu;
    } else {
        return false;
    }
}

}  // namespace

TextFormatter::TextFormatter(tchar* buffer, size_t capacity)
    : buffer_(buffer), capacity_(capacity) {
    buffer_[0] = 0;
}

void TextFormatter::Put(tchar c) {
    if (truncated_) return;
    // One unit is reserved for the 0: with capacity 4, "abc" fits, while "abcd" stores "abc" and
    // the 'd' sets truncated_.
    if (length_ + 1 >= capacity_) {
        truncated_ = true;
        // A high surrogate whose partner did not fit would be half a character.
        if (length_ > 0 && IsHighSurrogate(buffer_[length_ - 1])) buffer_[--length_] = 0;
        return;
    }
    buffer_[length_++] = c;
    buffer_[length_] = 0;
}

void TextFormatter::PutText(const tchar* text) {
    if (!text) text = QT("(null)");
    for (; *text && !truncated_; ++text) Put(*text);
}

void TextFormatter::PutNumber(unsigned long long magnitude, bool negative) {
    tchar digits[24];
    size_t count = 0;
    // Digits come lowest first, so 205 is gathered as 5, 0, 2 and put in reverse; the do loop
    // gives zero its one digit.
    do {
        digits[count++] = static_cast<tchar>(QT('0') + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) Put(QT('-'));
    while (count > 0) Put(digits[--count]);
}

void TextFormatter::Format(const tchar* format, va_list args) {
    if (!format) return;
    for (const tchar* p = format; *p && !truncated_; ++p) {
        if (*p != QT('%')) {
            Put(*p);
            continue;
        }
        switch (p[1]) {
            case QT('s'):
                PutText(va_arg(args, const tchar*));
                ++p;
                break;
            case QT('d'): {
                const int value = va_arg(args, int);
                // Negate in unsigned arithmetic so that INT_MIN has a magnitude.
                const auto magnitude = static_cast<unsigned long long>(value);
                // INT_MIN widens to 2^64 - 2147483648, and subtracting that from 0 wraps to
                // 2147483648.
                PutNumber(value < 0 ? 0ull - magnitude : magnitude, value < 0);
                ++p;
                break;
            }
            case QT('u'):
                PutNumber(va_arg(args, unsigned), false);
                ++p;
                break;
            case QT('%'):
                Put(QT('%'));
                ++p;
                break;
            // No argument is taken and p stays on the '%', so "%x" puts '%' now and 'x' on the
            // next turn.
            default:
                // Unknown conversion (or a '%' at the end): copied as it stands.
                Put(*p);
                break;
        }
    }
}

size_t FormatText(tchar* buffer, size_t capacity, const tchar* format, ...) {
    TextFormatter formatter(buffer, capacity);
    va_list args;
    va_start(args, format);
    formatter.Format(format, args);
    va_end(args);
    return formatter.Length();
}

}  // namespace quor
