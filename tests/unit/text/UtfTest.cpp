// The header-only UTF-8 and UTF-16 codecs of text/Utf.h, shared by the
// stand-ins, quor-send, the test support and the end-to-end host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/Utf.h"

namespace quor::test {
namespace {

using utf::Utf16ToUtf8;
using utf::Utf8ToUtf16;

TEST(UtfTest, WellFormedTextRoundTrips) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // NUL is a character
        {"\x7F", u"\x7F"},
        {"\xC2\x80\xDF\xBF", u"\x0080\x07FF"},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", u"\x0800\xD7FF\xE000\xFFFF"},
        {"\xF0\x90\x80\x80", u"\xD800\xDC00"},  // U+10000
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},  // U+1F600
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},  // U+10FFFF
    };
    for (const auto& c : cases) {
        bool replaced = true;
        EXPECT_EQ(Utf8ToUtf16(c.utf8, utf::kReplacementCharacter, &replaced), c.utf16) << c.utf8;
        EXPECT_FALSE(replaced);
        EXPECT_EQ(Utf16ToUtf8(std::u16string_view(c.utf16), utf::kReplacementCharacter, &replaced),
                  c.utf8);
        EXPECT_FALSE(replaced);
        EXPECT_EQ(utf::ValidUtf8(c.utf8), c.utf8);
    }
}

// Each maximal ill-formed subsequence becomes one replacement, so that
// nothing after it is lost and the count matches other decoders.
TEST(UtfTest, IllFormedUtf8IsReplacedByMaximalSubparts) {
    const struct {
        const char* what;
        std::string utf8;
        std::u16string utf16;  // with '?' as the replacement
    } cases[] = {
        {"stray continuation", "a\x80z", u"a?z"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"????"},
        {"overlong two bytes", "\xC0\xAF", u"??"},
        {"overlong three bytes", "\xE0\x80\xAF", u"???"},
        {"overlong four bytes", "\xF0\x80\x80\xAF", u"????"},
        {"surrogate", "\xED\xA0\x80", u"???"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"????"},
        {"truncated, then ASCII",
         "\xE2\x82"
         "A",
         u"?A"},
        {"truncated four bytes", "\xF0\x9F\x98", u"?"},
        {"truncated at the end", "x\xC3", u"x?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool replaced = false;
        EXPECT_EQ(Utf8ToUtf16(c.utf8, U'?', &replaced), c.utf16);
        EXPECT_TRUE(replaced);
        std::string expected;
        for (char16_t unit : c.utf16) expected += static_cast<char>(unit);
        EXPECT_EQ(utf::ValidUtf8(c.utf8, U'?'), expected);
    }
    EXPECT_EQ(utf::ValidUtf8("\xFF"), "\xEF\xBF\xBD");  // U+FFFD unless told otherwise
}

TEST(UtfTest, UnpairedSurrogatesAreReplaced) {
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {u"\xD800", "?"},
        {u"\xDC00\xD800", "??"},  // a pair in the wrong order
        {u"a\xD83D"
         u"b",
         "a?b"},  // a high one without its partner
        {u"\xD83D\xD83D\xDE00", "?\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        bool replaced = false;
        EXPECT_EQ(Utf16ToUtf8(std::u16string_view(c.utf16), U'?', &replaced), c.utf8);
        EXPECT_TRUE(replaced);
    }
    EXPECT_EQ(Utf16ToUtf8(std::u16string_view(u"\xDFFF")), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quor::test
