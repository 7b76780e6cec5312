// The header-only JSON quoting of text/Json.h, shared by the stand-ins,
// quor-send, the test support and the end-to-end host.
#include <gtest/gtest.h>

#include <string>

#include "text/Json.h"

namespace quor::test {
namespace {

TEST(JsonTest, QuotedEscapesQuotesBackslashesAndControls) {
    const struct {
        std::string text, json;
    } cases[] = {
        {"", R"("")"},
        {"plain / text", R"("plain / text")"},
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        {"CR\rLF\nTAB\t", R"("CR\rLF\nTAB\t")"},
        {std::string("\x00\x01\x1F\x7F", 4), R"("\u0000\u0001\u001F\u007F")"},
        {"\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xF0\x9F\x98\x80\""},  // UTF-8 stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(json::Quoted(c.text), c.json);
}

}  // namespace
}  // namespace quor::test
