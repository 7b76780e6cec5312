// UTF-16 to UTF-8 as the 16-bit build's wire text: every character kept,
// an unpaired surrogate written as U+FFFD.
#include <gtest/gtest.h>

#include <string>

#include "text/Utf8.h"

namespace quor {
namespace {

using Units = std::basic_string<wchar16>;

TEST(Utf8Test, EveryCharacterIsKeptAndLoneSurrogatesBecomeReplacements) {
    const struct {
        Units in;
        std::string out;
    } cases[] = {
        {Units{}, ""},
        {Units{'a', 0x7F}, "a\x7F"},
        {Units{0xE9, 0x7FF, 0x800}, "\xC3\xA9\xDF\xBF\xE0\xA0\x80"},
        {Units{0x65E5, 0xFFFD, 0xFFFF}, "\xE6\x97\xA5\xEF\xBF\xBD\xEF\xBF\xBF"},
        {Units{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},          // a pair: one emoji
        {Units{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},          // U+10FFFF
        {Units{0xD83D, 'x'}, "\xEF\xBF\xBDx"},                // a high surrogate alone
        {Units{'x', 0xDE00}, "x\xEF\xBF\xBD"},                // a low surrogate alone
        {Units{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // the pair reversed
        {Units{0xD83D}, "\xEF\xBF\xBD"},                      // a high surrogate at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
    }
}

TEST(Utf8Test, WellFormedBytesComeBackAndEachBadOneIsOneReplacement) {
    const struct {
        std::string in;
        Units out;
    } cases[] = {
        {"", Units{}},
        {"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", Units{'a', 0xE9, 0x65E5, 0xD83D, 0xDE00}},
        {"\xFF"
         "a",
         Units{0xFFFD, 'a'}},                             // never a lead byte
        {"\x80\xBF", Units{0xFFFD, 0xFFFD}},              // continuation bytes alone
        {"\xC0\xAF", Units{0xFFFD, 0xFFFD}},              // an overlong form
        {"\xED\xA0\x80", Units{0xFFFD, 0xFFFD, 0xFFFD}},  // an encoded surrogate
        {"\xE6\x97"
         "a",
         Units{0xFFFD, 'a'}},                                         // cut short by a byte
        {"\xF0\x9F\x98", Units{0xFFFD}},                              // cut short by the end
        {"\xF4\x90\x80\x80", Units{0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Utf8ToUtf16(c.in), c.out);
    }
}

}  // namespace
}  // namespace quor
