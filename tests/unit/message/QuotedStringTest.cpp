// Quoted strings of header values: which text needs quoting, and unquoting.
#include "message/QuotedString.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

TEST(QuotedStringTest, SpecialsQuotingAndUnquoting) {
    for (const char* plain : {"Ann Box", "O'Neil-Smith", "x_y!#$%&*+/=?^`{|}~", ""})
        EXPECT_FALSE(HasSpecials(plain)) << plain;
    // Each text has a different reason to be quoted, so a character missing from the set of
    // specials shows up by name.
    for (const char* special : {"Doe, John", "ann@home", "Bo (x", "a;b", "a:b", "J. Doe", "\"q\"",
                                "back\\slash", "[x]", "a>b"})
        EXPECT_TRUE(HasSpecials(special)) << special;

    // Quotes inside are fine only when escaped; "a"b" closes too early and a lone quote never
    // closes.
    const struct {
        const char* text;
        bool quoted;
    } cases[] = {
        {"\"Doe, John\"", true}, {"\"\"", true},      {"\"say \\\"hi\\\"\"", true},
        {"\"a\" \"b\"", false},  {"\"a\"b\"", false}, {"\"a\\\"", false},
        {"\"", false},           {"Doe", false},      {"\"open", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsQuotedString(c.text), c.quoted) << c.text;

    const std::string text = "say \"hi\" to C:\\temp";
    const std::string quoted = QuoteString(text);
    // Two quotes and one backslash each gain a backslash, and a pair of quotes goes around the
    // whole.
    EXPECT_EQ(quoted, "\"say \\\"hi\\\" to C:\\\\temp\"");
    EXPECT_TRUE(IsQuotedString(quoted));
    // Unquoting must return the exact original, including its single backslash.
    EXPECT_EQ(UnquoteString(quoted), text);
}

}  // namespace
}  // namespace quor
