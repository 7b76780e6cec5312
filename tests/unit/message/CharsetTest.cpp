// The wire charsets: their IANA names, the message's charset in each build,
// and the lengths of their characters.
#include "message/Charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeaderTestSupport.h"
#include "support/ScopedSystemCall.h"

namespace quor {
namespace {

using test::kUtf8;

using test::ScopedSystemCall;

// Built by hand so that CharacterLength can be tested for code pages that the running system does
// not use.
const WireCharset kShiftJis{"shift_jis", 932};
const WireCharset kWindows1252{"windows-1252", 1252};

// 1250 and 1258 are the ends of the run of "windows-" names, and 1249 and 1259 lie just outside
// it. A code page without a name here gives "unknown-8bit", never an empty string.
TEST(CharsetTest, CodePagesHaveTheirIanaNames) {
    const struct {
        unsigned codePage;
        const char* name;
    } cases[] = {
        {1250, "windows-1250"},  {1252, "windows-1252"}, {1258, "windows-1258"},
        {874, "windows-874"},    {932, "shift_jis"},     {936, "gbk"},
        {949, "euc-kr"},         {950, "big5"},          {65001, "utf-8"},
        {1249, "unknown-8bit"},  {1259, "unknown-8bit"}, {437, "unknown-8bit"},
        {28591, "unknown-8bit"}, {0, "unknown-8bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        EXPECT_EQ(CharsetName(c.codePage), c.name);
    }
}

TEST(CharsetTest, TheMessageCharsetIsTheCodePagesInThe8BitBuildAndUtf8InThe16Bit) {
    // Has to be in place before MessageCharset runs, which asks for the code page in the 8-bit
    // build.
    ScopedSystemCall acp(
        &sys::SystemCallTable::GetACP, +[]() -> unsigned { return 932; });
    const WireCharset charset = MessageCharset();
    EXPECT_EQ(charset.name, kWideBuild ? "utf-8" : "shift_jis");
    EXPECT_EQ(charset.codePage, kWideBuild ? 65001u : 932u);
}

// A broken or cut character is given only the bytes that are there, so a length never reaches past
// the end. In Shift-JIS 82 A0 is one character and B1 another by itself, while E0 takes the
// following 40, which alone would be '@'.
TEST(CharsetTest, CharacterLengthsFollowTheLeadBytes) {
    const struct {
        const WireCharset* charset;
        std::string text;
        std::vector<size_t> lengths;
    } cases[] = {
        {&kUtf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {1, 2, 3, 4}},
        {&kUtf8, "\xE2\x82", {2}},  // cut short by the end
        {&kUtf8,
         "\xE2"
         "a",
         {1, 1}},                      // cut short by a byte that is no continuation
        {&kUtf8, "\x80\xBF", {1, 1}},  // stray continuation bytes
        {&kShiftJis,
         "\x82\xA0\xB1"
         "a\xE0\x40",
         {2, 1, 1, 2}},
        {&kShiftJis, "\x82", {1}},
        {&kWindows1252, "\xE9\x82", {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<size_t> lengths;
        // Steps by the length just returned, so each result must be at least 1 for the loop to
        // end.
        for (size_t at = 0; at < c.text.size(); at += lengths.back())
            lengths.push_back(CharacterLength(*c.charset, c.text, at));
        EXPECT_EQ(lengths, c.lengths);
    }
}

}  // namespace
}  // namespace quor
