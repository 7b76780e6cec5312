// The bounded formatter behind ReportToEventLog: its conversions and its cut.
// One source for both text builds; the expected texts are the same in both.
#include "diag/TextFormatter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>

#include "support/TestText.h"

namespace quor {
namespace {

using test::T;
using test::Utf8;

template <class... Args>
std::string Fmt(const tchar* format, Args... args) {
    tchar buffer[256];
    const size_t length = FormatText(buffer, 256, format, args...);
    EXPECT_EQ(length, TextLength(buffer));
    return Utf8(buffer);
}

const tchar* kNullText = nullptr;

TEST(TextFormatterTest, Conversions) {
    const tstring wide = T("Grüße € 𝄞");
    const struct {
        std::string actual;
        std::string expected;
    } cases[] = {
        {Fmt(QT("plain text")), "plain text"},
        {Fmt(QT("%d"), 0), "0"},
        {Fmt(QT("%d|%d"), -2, 25), "-2|25"},
        {Fmt(QT("%d"), INT_MIN), "-2147483648"},
        {Fmt(QT("%d"), INT_MAX), "2147483647"},
        {Fmt(QT("%u"), 0u), "0"},
        {Fmt(QT("%u"), UINT_MAX), "4294967295"},
        {Fmt(QT("%s"), QT("abc")), "abc"},
        {Fmt(QT("[%s]"), QT("")), "[]"},
        {Fmt(QT("[%s]"), kNullText), "[(null)]"},
        // A %s argument is a text of the build's type: wide in the wide build.
        {Fmt(QT("<%s>"), wide.c_str()), "<Grüße € 𝄞>"},
        {Fmt(QT("100%%"), 1), "100%"},
        {Fmt(QT("%%d %d"), 7), "%d 7"},
        // Conversions the library does not use are copied as they stand and
        // take no argument.
        {Fmt(QT("%x %5d %ld %")), "%x %5d %ld %"},
        {Fmt(QT("%c%s"), QT("z")), "%cz"},
        {Fmt(QT("CSMTPSocket::Connect: Could not connect to %s:%d.  Error: %d"), QT("mail.example"),
             25, 10061),
         "CSMTPSocket::Connect: Could not connect to mail.example:25.  Error: 10061"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(TextFormatterTest, NullFormatGivesEmptyText) {
    tchar buffer[4] = {QT('x'), QT('x'), QT('x'), QT('x')};
    EXPECT_EQ(FormatText(buffer, 4, nullptr), 0u);
    EXPECT_EQ(buffer[0], 0);
}

// Formats into the first `capacity` units of a larger array and checks that
// nothing beyond them was touched.
struct BoundedResult {
    std::string text;
    size_t length;
    bool truncated;
    bool guardIntact;
};

BoundedResult FormatBounded(size_t capacity, const tchar* format, ...) {
    constexpr size_t kGuard = 8;
    constexpr tchar kSentinel = static_cast<tchar>(0x5A);
    tchar storage[64 + kGuard];
    for (auto& c : storage) c = kSentinel;
    TextFormatter formatter(storage, capacity);
    va_list args;
    va_start(args, format);
    formatter.Format(format, args);
    va_end(args);
    bool intact = true;
    for (size_t i = capacity; i < capacity + kGuard; ++i)
        intact = intact && storage[i] == kSentinel;
    return {Utf8(tstring_view(storage, formatter.Length())), formatter.Length(),
            formatter.Truncated(), intact && storage[formatter.Length()] == 0};
}

TEST(TextFormatterTest, CutsAtCapacityAndNeverWritesPastIt) {
    const struct {
        size_t capacity;
        BoundedResult result;
        std::string expected;
        bool truncated;
    } cases[] = {
        {8, FormatBounded(8, QT("abcdefghij")), "abcdefg", true},
        {8, FormatBounded(8, QT("abcdefg")), "abcdefg", false},  // exactly fits
        {1, FormatBounded(1, QT("abc")), "", true},
        {5, FormatBounded(5, QT("%d"), 123456789), "1234", true},
        {5, FormatBounded(5, QT("%d"), -12345), "-123", true},
        {6, FormatBounded(6, QT("ab%scd"), QT("XYZ")), "abXYZ", true},
        {6, FormatBounded(6, QT("%s%s"), QT("abc"), QT("def")), "abcde", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", expected " + c.expected);
        EXPECT_EQ(c.result.text, c.expected);
        EXPECT_EQ(c.result.truncated, c.truncated);
        EXPECT_TRUE(c.result.guardIntact) << "wrote past the buffer or left it unterminated";
    }
}

TEST(TextFormatterTest, CutNeverSplitsASurrogatePair) {
    // "abc" then U+1D11E: in the wide build the pair would take units 3 and 4
    // of a 5-unit buffer (4 units of text); only its first half would fit.
    const tstring clef = T("abc𝄞");
    const BoundedResult straddling = FormatBounded(5, QT("%s"), clef.c_str());
    const tstring fits = T("ab𝄞c");
    const BoundedResult whole = FormatBounded(5, QT("%s"), fits.c_str());
    EXPECT_TRUE(straddling.guardIntact);
    EXPECT_TRUE(whole.guardIntact);
    if constexpr (kWideBuild) {
        EXPECT_EQ(straddling.text, "abc");
        EXPECT_EQ(straddling.length, 3u);
        EXPECT_EQ(whole.text, "ab𝄞");
        EXPECT_EQ(whole.length, 4u);
    } else {
        // 8-bit text is cut by bytes.
        EXPECT_EQ(straddling.length, 4u);
        EXPECT_EQ(whole.length, 4u);
    }
}

}  // namespace
}  // namespace quor
