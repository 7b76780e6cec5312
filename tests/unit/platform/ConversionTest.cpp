// WideToAnsi / AnsiToWide and the table's conversion calls underneath them.
#include <gtest/gtest.h>

#include <string>

#include "PlatformTestSupport.h"
#include "platform/TextConversion.h"
#include "support/ScopedSystemCall.h"

namespace quor::test {
namespace {

using Wide = std::basic_string<wchar16>;

TEST(WideToAnsi, ConvertsUpToTheFirstNul) {
    // Each half of a surrogate pair without its partner becomes one '?': 0xD83D, 'x', 0xDE00 gives
    // "?x?", while the two halves side by side give one four-byte character.
    const struct {
        const char* what;
        Wide text;
        std::string expected;
    } cases[] = {
        {"ASCII", W16("HELO mail.example\r\n"), "HELO mail.example\r\n"},
        {"empty", W16(""), ""},
        {"NUL in the middle", Wide(W16("ab\0cd"), 5), "ab"},
        {"unpaired high surrogate", Wide{wchar16('a'), wchar16(0xD800), wchar16('b')}, "a?b"},
        {"unpaired low surrogate", Wide{wchar16(0xDC00)}, "?"},
#if !defined(_WIN32)  // the stand-ins' ANSI code page is UTF-8
        {"two-byte", W16("\u00e9t\u00e9"), "\xC3\xA9t\xC3\xA9"},
        {"three-byte", W16("\u20ac"), "\xE2\x82\xAC"},
        {"outside the BMP", W16("\U0001F600"), "\xF0\x9F\x98\x80"},
        {"pair split by text", Wide{wchar16(0xD83D), wchar16('x'), wchar16(0xDE00)}, "?x?"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(WideToAnsi(c.text.c_str()), c.expected);
    }
    // Null is accepted and treated like an empty string.
    EXPECT_EQ(WideToAnsi(nullptr), "");
}

TEST(AnsiToWide, ConvertsUpToTheFirstNul) {
    // The number of '?' follows from where a sequence stops being possible: E2 82 is a valid
    // start, so both bytes give one '?' before 'z', but ED cannot be followed by A0, so ED, A0 and
    // 80 give one each.
    const struct {
        const char* what;
        std::string text;
        Wide expected;
    } cases[] = {
        {"ASCII", "250 OK\r\n", W16("250 OK\r\n")},
        {"empty", "", W16("")},
        {"NUL in the middle", std::string("ab\0cd", 5), W16("ab")},
#if !defined(_WIN32)
        {"two-byte", "\xC3\xA9", W16("\u00e9")},
        {"outside the BMP", "\xF0\x9F\x98\x80", W16("\U0001F600")},
        // Each maximal ill-formed subsequence becomes one '?'.
        {"lone continuation byte", "a\x80z", W16("a?z")},
        {"truncated sequence", "\xE2\x82z", W16("?z")},
        {"truncated at the end", "z\xF0\x9F\x98", W16("z?")},
        {"overlong form", "\xC0\xAF", W16("??")},
        {"encoded surrogate", "\xED\xA0\x80", W16("???")},
        {"above U+10FFFF", "\xF4\x90\x80\x80", W16("????")},
        {"invalid byte", "\xFF\xFE", W16("??")},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AnsiToWide(c.text.c_str()), c.expected);
    }
    EXPECT_EQ(AnsiToWide(nullptr), W16(""));
}

TEST(WideToAnsi, LongTextIsNeverCut) {
#if defined(_WIN32)
    const Wide unit = W16("ab");
    const std::string expected = "ab";
#else
    const Wide unit = W16("\u20ac\U0001F600");  // 3 bytes for 1 unit, 4 for 2
    const std::string expected = "\xE2\x82\xAC\xF0\x9F\x98\x80";
#endif
    Wide text;
    std::string ansi;
    // After 5000 rounds the UTF-8 variant holds 15000 units and 35000 bytes, so a buffer sized by
    // the count of units would cut the result.
    for (int i = 0; i < 5000; ++i) {
        text += unit;
        ansi += expected;
    }
    EXPECT_EQ(WideToAnsi(text.c_str()), ansi);
    EXPECT_EQ(AnsiToWide(ansi.c_str()), text);
}

// The conversion buffer always has room for what the system writes: a
// replacement that checks the size it is given against the size it needs.
TEST(WideToAnsi, NeverHandsTheSystemASmallerBufferThanItNeeds) {
    // Static so that the lambda can reach them without a capture; they outlive one run of the
    // test, which is why they are set again below.
    static int calls;
    static bool tooSmall;
    calls = 0;
    tooSmall = false;
    ScopedSystemCall check(
        &sys::SystemCallTable::WideCharToMultiByte,
        [](unsigned page, sys::Dword flags, const wchar16* wide, int wideLength, char* out,
           int outLength, const char* defaultChar, int* used) {
            ++calls;
            // Taken from the default table, since the entry in the active one is now this lambda
            // and would call itself.
            const auto real = sys::DefaultSystemCalls().WideCharToMultiByte;
            const int needed = real(page, flags, wide, wideLength, nullptr, 0, nullptr, nullptr);
            // A length of 0 is a question about the size and not a buffer, so it is not held
            // against the caller.
            if (outLength != 0 && outLength < needed) tooSmall = true;
            return real(page, flags, wide, wideLength, out, outLength, defaultChar, used);
        });
    // 300 euro signs take 900 bytes in UTF-8, three times the count of units.
    const Wide text(300, wchar16(0x20AC));
    const std::string ansi = WideToAnsi(text.c_str());
    // Without this, a conversion that bypassed the replaced call would pass the next check unseen.
    EXPECT_GT(calls, 0);
    EXPECT_FALSE(tooSmall);
    EXPECT_GE(ansi.size(), text.size());
}

TEST(ConversionCalls, FollowTheWin32LengthRules) {
    auto& calls = sys::SystemCalls();
    const Wide text = W16("abc");
    // -1 counts the NUL; an output length of 0 asks for the size.
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), -1, nullptr, 0,
                                        nullptr, nullptr),
              4);
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), 3, nullptr, 0, nullptr,
                                        nullptr),
              3);

    // An explicit length converts exactly that much and adds no NUL.
    char out[8] = "zzzzzzz";
    // Only the first two of the z's are replaced; the z at index 2 shows that no NUL was added.
    EXPECT_EQ(
        calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), 2, out, 8, nullptr, nullptr),
        2);
    EXPECT_EQ(std::string(out, 4), "abzz");

    // Too small a buffer fails and nothing is written past it.
    char small[4] = {'#', '#', '#', '#'};
    // Four bytes are needed and two are offered; the '#' at indexes 2 and 3 lie beyond the offer
    // and must survive. The first two are not checked.
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), -1, small, 2, nullptr,
                                        nullptr),
              0);
    EXPECT_EQ(small[2], '#');
    EXPECT_EQ(small[3], '#');

    wchar16 wide[4] = {wchar16('#'), wchar16('#'), wchar16('#'), wchar16('#')};
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "abc", -1, nullptr, 0), 4);
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "abc", -1, wide, 2), 0);
    EXPECT_EQ(wide[2], wchar16('#'));
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "abc", -1, wide, 4), 4);
    EXPECT_EQ(Wide(wide), W16("abc"));
}

#if !defined(_WIN32)
TEST(ConversionCalls, SurrogatePairsCountAsTwoUnitsAndAreNeverSplit) {
    auto& calls = sys::SystemCalls();
    // Two units for the pair and one for the NUL that -1 includes.
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "\xF0\x9F\x98\x80", -1, nullptr, 0),
              3);
    wchar16 wide[2] = {wchar16('#'), wchar16('#')};
    // The pair needs two units and one is offered: the call fails as a whole and does not leave
    // the high half in wide[0].
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);
    EXPECT_EQ(wide[0], wchar16('#'));

    // Starts at -1, so that the final 1 can only have been written by the call.
    int usedDefault = -1;
    const Wide lone{wchar16(0xDFFF)};
    char out[4] = {};
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, lone.c_str(), 1, out, 4, nullptr,
                                        &usedDefault),
              1);
    EXPECT_EQ(out[0], '?');
    EXPECT_EQ(usedDefault, 1);
}
#endif

}  // namespace
}  // namespace quor::test
