// The table's LookupContentType entry as each system has it: on Windows the
// registry's "Content Type" of HKEY_CLASSES_ROOT\.ext, here an extension of
// the test's own, written for the test and removed after it (Wine's
// HKEY_CLASSES_ROOT does not show the user's classes, so the key goes there;
// where writing it needs more rights than the test has, the test is
// skipped); on Linux /etc/mime.types (its parser: UnixMimeTypesTest).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/SystemCalls.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quor::test {
namespace {

#if defined(_WIN32)

constexpr const char* kKey = ".quortestext";

class SystemCallsContentTypeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const LSTATUS written = ::RegSetKeyValueA(HKEY_CLASSES_ROOT, kKey, "Content Type", REG_SZ,
                                                  "application/x-quor-test", 24);
        if (written == ERROR_ACCESS_DENIED) GTEST_SKIP() << "no right to write HKEY_CLASSES_ROOT";
        ASSERT_EQ(written, ERROR_SUCCESS);
        written_ = true;
    }
    void TearDown() override {
        if (written_) ::RegDeleteKeyA(HKEY_CLASSES_ROOT, kKey);
    }
    bool written_ = false;
};

TEST_F(SystemCallsContentTypeTest, LookupContentTypeReadsTheRegistrysContentType) {
    const auto lookup = sys::DefaultSystemCalls().LookupContentType;
    char type[64] = {};
    ASSERT_TRUE(lookup("quortestext", type, sizeof type));
    EXPECT_STREQ(type, "application/x-quor-test");
    ASSERT_TRUE(lookup("QuorTestExt", type, sizeof type));  // keys ignore case
    EXPECT_FALSE(lookup("quortestext", type, 23));          // no room for the NUL
    EXPECT_FALSE(lookup("quortestnone", type, sizeof type));
    EXPECT_FALSE(lookup("quortestext", nullptr, 0));
}

#else

TEST(SystemCallsContentTypeTest, LookupContentTypeReadsTheSystemsMimeTypes) {
    if (!std::filesystem::exists("/etc/mime.types"))
        GTEST_SKIP() << "no /etc/mime.types (package media-types)";
    const auto lookup = sys::DefaultSystemCalls().LookupContentType;
    char type[64] = {};
    ASSERT_TRUE(lookup("pdf", type, sizeof type));
    EXPECT_STREQ(type, "application/pdf");
    ASSERT_TRUE(lookup("JPG", type, sizeof type));
    EXPECT_STREQ(type, "image/jpeg");
    EXPECT_FALSE(lookup("quortestnone", type, sizeof type));
}

#endif

}  // namespace
}  // namespace quor::test
