// Values written into header lines.
#include <gtest/gtest.h>

#include "message/HeaderText.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::T;
using test::Utf8;

TEST(HeaderTextTest, LineBreakRunsBecomeOneBlank) {
    EXPECT_EQ(Utf8(SingleLineText(T("a\r\nBcc: x\n\n\rb"))), "a Bcc: x b");
    EXPECT_EQ(Utf8(SingleLineText(T("plain"))), "plain");
}

}  // namespace
}  // namespace quor
