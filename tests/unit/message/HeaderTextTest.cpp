// Values written into header lines and MIME parameters.
#include <gtest/gtest.h>

#include "message/HeaderText.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::T;
using test::Utf8;

TEST(HeaderTextTest, MimeParameterValuesAreTokensOrQuotedStrings) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"report.txt", "report.txt"},
        {"data_2026-12-22.csv", "data_2026-12-22.csv"},
        {"my report.txt", "\"my report.txt\""},
        {"a;b=c.txt", "\"a;b=c.txt\""},
        {"say \"hi\".txt", "\"say \\\"hi\\\".txt\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"caf\xC3\xA9.txt", "\"caf\xC3\xA9.txt\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Utf8(MimeParameterValue(T(c.value))), c.written);
    }
}

TEST(HeaderTextTest, LineBreakRunsBecomeOneBlank) {
    EXPECT_EQ(Utf8(SingleLineText(T("a\r\nBcc: x\n\n\rb"))), "a Bcc: x b");
    EXPECT_EQ(Utf8(SingleLineText(T("plain"))), "plain");
}

}  // namespace
}  // namespace quor
