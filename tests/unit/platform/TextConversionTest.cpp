// The conversions of platform/TextConversion.h: WideToAnsi and AnsiToWide over
// the table's conversion calls, and the build's text to the bytes of the wire
// and back (ToWire, FromWire).
#include "platform/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "PlatformTestSupport.h"
#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor::test {
namespace {

using Wide = std::basic_string<wchar16>;

// Each row is passed as a pointer without a length, so the conversion has to find the end itself:
// the five units of the NUL row give only "ab".
TEST(TextConversionTest, WideToAnsiConvertsUpToTheFirstNul) {
    // An unpaired surrogate becomes one '?' and its neighbour is kept. Halves with text between
    // them are not joined: D83D, 'x', DE00 gives "?x?".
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
    // A null pointer is accepted and gives the same result as empty text.
    EXPECT_EQ(WideToAnsi(nullptr), "");
}

TEST(TextConversionTest, AnsiToWideConvertsUpToTheFirstNul) {
    // The malformed rows fix how many '?' come out. E2 82 is a valid start cut short, so both
    // bytes share one '?' and the 'z' survives. ED can't be followed by A0, so in ED A0 80 each
    // byte stands alone and gives three.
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

// Builds 5000 repeats and converts them both ways, so a fixed-size buffer or a cut inside a
// character would show.
TEST(TextConversionTest, WideToAnsiLongTextIsNeverCut) {
#if defined(_WIN32)
    const Wide unit = W16("ab");
    const std::string expected = "ab";
#else
    // Outside Windows that makes 15000 units and 35000 bytes. A cut at byte 4096 would fall one
    // byte into a euro sign, since 585 repeats of 7 bytes end at 4095.
    const Wide unit = W16("\u20ac\U0001F600");  // 3 bytes for 1 unit, 4 for 2
    const std::string expected = "\xE2\x82\xAC\xF0\x9F\x98\x80";
#endif
    Wide text;
    std::string ansi;
    for (int i = 0; i < 5000; ++i) {
        text += unit;
        ansi += expected;
    }
    EXPECT_EQ(WideToAnsi(text.c_str()), ansi);
    EXPECT_EQ(AnsiToWide(ansi.c_str()), text);
}

// The conversion buffer always has room for what the system writes: a
// replacement that checks the size it is given against the size it needs.
TEST(TextConversionTest, WideToAnsiNeverHandsTheSystemASmallerBufferThanItNeeds) {
    // Static, so that the lambda can use them without a capture; they are reset by hand because
    // their values outlive one run of the test.
    static int calls;
    static bool tooSmall;
    calls = 0;
    tooSmall = false;
    ScopedSystemCall check(
        &sys::SystemCallTable::WideCharToMultiByte,
        [](unsigned page, sys::Dword flags, const wchar16* wide, int wideLength, char* out,
           int outLength, const char* defaultChar, int* used) {
            ++calls;
            // Taken from the default table, as the entry in use is now this replacement and would
            // call itself.
            const auto real = sys::DefaultSystemCalls().WideCharToMultiByte;
            const int needed = real(page, flags, wide, wideLength, nullptr, 0, nullptr, nullptr);
            // An output length of 0 only asks for the size, so it does not count as a small
            // buffer.
            if (outLength != 0 && outLength < needed) tooSmall = true;
            return real(page, flags, wide, wideLength, out, outLength, defaultChar, used);
        });
    // In UTF-8 these 300 units need 900 bytes, so a buffer sized by the number of units would be
    // caught.
    const Wide text(300, wchar16(0x20AC));
    const std::string ansi = WideToAnsi(text.c_str());
    // Without this check the test would also pass if the replacement had never been called.
    EXPECT_GT(calls, 0);
    EXPECT_FALSE(tooSmall);
    // Only a lower bound, since the ANSI code page on Windows may use a single byte for each
    // character.
    EXPECT_GE(ansi.size(), text.size());
}

// Text comes back as it went out, NUL units included, and nothing after a
// NUL is lost; the 16-bit build's wire text is UTF-8, so no character is.
TEST(TextConversionTest, WireTextTextGoesOutAndComesBackWholeWithItsNuls) {
    // Built from a count and a character, because a NUL inside a literal could end the text early.
    const tstring nul(1, QT('\0'));
    const tstring cases[] = {
        T(""),
        T("HELO client.test\r\n"),
        nul,
        T("K\u00F6ln") + nul + T("ok"),
        nul + T("lead") + nul + nul + T("trail") + nul,
        T("\u65E5\u672C\u8A9E \U0001F600 \u0394"),
    };
    for (const tstring& text : cases) {
        SCOPED_TRACE(test::Utf8(text));
        const std::string wire = ToWire(text);
        // UTF-8 has a zero byte only for a NUL character, so the counts must match; raw 16-bit
        // units would add a zero byte for each ASCII letter.
        EXPECT_EQ(std::count(wire.begin(), wire.end(), '\0'),
                  std::count(text.begin(), text.end(), QT('\0')));
        EXPECT_EQ(FromWire(wire), text);
    }
}

TEST(TextConversionTest, WireTextThe16BitBuildsWireTextIsUtf8) {
    const tstring text = T("Gr\u00FC\u00DFe \u65E5\U0001F600");
    // The literal is split before "e" because a hex escape takes in every hex digit that follows,
    // and 'e' is one.
    EXPECT_EQ(ToWire(text),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE6\x97\xA5\xF0\x9F\x98\x80");
#if QUOR_WIDE
    // On the wire a lone surrogate becomes U+FFFD, bytes EF BF BD, and not the '?' that WideToAnsi
    // gives. An invalid byte coming in is replaced by the same character.
    const tstring lone = tstring(1, static_cast<tchar>(0xD800)) + QT("x");
    EXPECT_EQ(ToWire(lone), "\xEF\xBF\xBDx");
    EXPECT_EQ(FromWire("a\xFF"
                       "b"),
              T("a\uFFFD"
                "b"));
#endif
}

TEST(TextConversionTest, WireTextAsciiIsTheSameBytesInBothBuilds) {
    const std::string ascii = "MAIL FROM:<ann@example.com>\r\n";
    EXPECT_EQ(ToWire(T(ascii)), ascii);
    EXPECT_EQ(FromWire(ascii), T(ascii));
}

}  // namespace
}  // namespace quor::test
