// The netrc reader on a text: which entry a host and a user get.
#include "smtp/CNetrc.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

TEST(CNetrcTest, PicksTheEntryOfTheHost) {
    const std::string text =
        "# comment lines are just words nobody asks for\n"
        "machine other.example login olga password o1\n"
        "machine Mail.Example\n  login ann\n  password \"s3 cr\\\"et\"\n"
        "machine mail.example login bob password b0b account x\n"
        "macdef init\nmachine mac.example login mac password m\n\n"
        "default login anon password any\n";
    struct Case {
        const char* host;
        const char* user;
        bool found;
        const char* login;
        const char* password;
    };
    const Case cases[] = {
        {"mail.example", "", true, "ann", "s3 cr\"et"},  // first match, any case, quoted
        {"MAIL.EXAMPLE", "bob", true, "bob", "b0b"},     // the wanted user's entry
        {"other.example", "", true, "olga", "o1"},
        {"unknown.example", "", true, "anon", "any"},  // the default entry
        {"mac.example", "", true, "anon", "any"},      // a macro body is no entry
        {"mail.example", "zoe", false, "", ""},        // default's login is not zoe
    };
    for (const Case& c : cases) {
        NetrcLogin login;
        EXPECT_EQ(CNetrc::FindInText(text, c.host, c.user, login), c.found) << c.host << c.user;
        EXPECT_EQ(login.Login, c.login) << c.host << c.user;
        EXPECT_EQ(login.Password.Text(), c.password) << c.host << c.user;
    }
    NetrcLogin none;
    EXPECT_FALSE(CNetrc::FindInText("machine a login x password y", "b", "", none));
    EXPECT_FALSE(CNetrc::FindInText("machine", "machine", "", none));
    EXPECT_FALSE(CNetrc::FindInText("", "a", "", none));
}

}  // namespace
}  // namespace quor
