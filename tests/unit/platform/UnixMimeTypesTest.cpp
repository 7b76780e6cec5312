// LookupContentType on Linux: the system's table of media types, read from a
// table of the test's own in the format of /etc/mime.types. The Windows
// entry: SystemCallsContentTypeTest.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <fstream>
#include <string>

#include "PlatformTestSupport.h"
#include "platform/unix/UnixCalls.h"

namespace quor::sys::unix_impl {
namespace {

class UnixMimeTypesTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.Path() + "mime.types";
        std::ofstream(path_) << "# comment line: text/x-comment txt\n"
                                "application/pdf\t\t\t\tpdf\n"
                                "\n"
                                "image/jpeg  jpeg jpg jpe # a comment after the words\n"
                                "text/plain\t\t\t\t\ttxt text\r\n"
                                "text/x-later\t\t\t\ttxt\n"
                                "application/x-lonely\n"
                                "application/vnd.long-name-of-sixty-characters-for-the-room-test "
                                "long\n";
        SetMimeTypesPathForTesting(path_.c_str());
    }
    void TearDown() override { SetMimeTypesPathForTesting(nullptr); }

    test::ScratchDirectory dir_;
    std::string path_;
};

TEST_F(UnixMimeTypesTest, LookupContentTypeFindsTheFirstLineThatListsTheExtension) {
    const struct {
        const char* extension;
        const char* type;  // null: none
    } cases[] = {
        {"pdf", "application/pdf"},
        {"jpg", "image/jpeg"},
        {"JPE", "image/jpeg"},   // the case of the extension is ignored
        {"txt", "text/plain"},   // not the comment's, nor the later line's
        {"text", "text/plain"},  // a line that ends in CR LF
        {"jp", nullptr},         // whole words only
        {"a", nullptr},          // not a comment's word
        {"x-lonely", nullptr},   // a type is no extension
        {"application/pdf", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        char type[64] = "unchanged";
        const bool found = LookupContentType(c.extension, type, sizeof type);
        EXPECT_EQ(found, c.type != nullptr);
        if (c.type) {
            EXPECT_STREQ(type, c.type);
        }
    }
}

TEST_F(UnixMimeTypesTest, LookupContentTypeRefusesATypeWithoutRoomOrATableThatIsNotThere) {
    char type[64];
    EXPECT_TRUE(LookupContentType("long", type, 64));  // 63 characters and the NUL
    EXPECT_FALSE(LookupContentType("long", type, 63));
    EXPECT_TRUE(LookupContentType("pdf", type, 16));
    EXPECT_STREQ(type, "application/pdf");
    EXPECT_FALSE(LookupContentType("pdf", type, 15));
    EXPECT_FALSE(LookupContentType("pdf", nullptr, 0));
    EXPECT_FALSE(LookupContentType(nullptr, type, sizeof type));
    const std::string missing = dir_.Path() + "missing.types";
    SetMimeTypesPathForTesting(missing.c_str());
    EXPECT_FALSE(LookupContentType("pdf", type, sizeof type));
}

}  // namespace
}  // namespace quor::sys::unix_impl

#endif
