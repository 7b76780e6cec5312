// The address record: its display form, and copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/CSMTPAddress.h"
#include "message/CSMTPAddressUtils.h"
#include "support/TestText.h"

namespace quor::test {
namespace {

// Builds records from an address and a name, in that constructor order, and checks the text
// FormatDisplay makes of them, both directly and after ParseAddress has filled the record.
TEST(CSMTPAddressTest, FormatDisplayJoinsNameAndAddress) {
    struct Case {
        std::string name, email, display;
    };
    // The only gap before the bracket is the name's own trailing space: "Ann Lee " gives "Ann Lee
    // <ann.box>", while "Ann" gives "Ann<ann.box>". Without an address the name is dropped too, so
    // "Ann " displays as "".
    const std::vector<Case> cases = {
        {"", "", ""},
        {"Ann ", "", ""},
        {"", "ann.box", "ann.box"},
        {"Ann Lee ", "ann.box", "Ann Lee <ann.box>"},
        {"Ann", "ann.box", "Ann<ann.box>"},
        {"\"Lee, Ann\" ", "ann.box", "\"Lee, Ann\" <ann.box>"},
    };
    for (const auto& c : cases) {
        const CSMTPAddress address(T(c.email), T(c.name));
        EXPECT_EQ(Utf8(address.FormatDisplay()), c.display)
            << "'" << c.name << "' '" << c.email << "'";
    }
}

TEST(CSMTPAddressTest, FormatDisplayRoundTripsThroughTheParser) {
    for (const std::string text :
         {"Ann Lee <ann.box>", "Ann<ann.box>", "ann.box", "\"A\" <a@b.c>"}) {
        CSMTPAddress address;
        ASSERT_TRUE(CSMTPAddressUtils::ParseAddress(T(text), address));
        EXPECT_EQ(Utf8(address.FormatDisplay()), text);
    }
}

TEST(CSMTPAddressTest, CopiesAreIndependent) {
    CSMTPAddress a(T("a.box"), T("A "));
    CSMTPAddress b = a;
    b.EmailAddress = T("b.box");
    EXPECT_EQ(Utf8(a.EmailAddress), "a.box");
    // The reference is a second name for a, so the assignment has one object on both sides.
    const CSMTPAddress& same = a;
    a = same;  // self-assignment changes nothing
    EXPECT_EQ(Utf8(a.FormatDisplay()), "A <a.box>");
}

}  // namespace
}  // namespace quor::test
