// The table's LookupContentType entry as each system has it: on Windows the
// registry's "Content Type" of HKEY_CLASSES_ROOT\.ext, here an extension of
// the test's own under the user's classes (which HKEY_CLASSES_ROOT shows);
// on Linux /etc/mime.types (its parser: UnixMimeTypesTest).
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

constexpr const char* kKey = "Software\\Classes\\.quortestext";

class SystemCallsContentTypeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::RegSetKeyValueA(HKEY_CURRENT_USER, kKey, "Content Type", REG_SZ,
                                    "application/x-quor-test", 24),
                  ERROR_SUCCESS);
    }
    void TearDown() override { ::RegDeleteKeyA(HKEY_CURRENT_USER, kKey); }
};

TEST_F(SystemCallsContentTypeTest, LookupContentTypeReadsTheRegistrysContentType) {
    const auto lookup = sys::DefaultSystemCalls().LookupContentType;
    char type[64] = {};
    ASSERT_TRUE(lookup("quortestext", type, sizeof type));
    EXPECT_STREQ(type, "application/x-quor-test");
    ASSERT_TRUE(lookup("QuorTestExt", type, sizeof type));  // keys ignore case
    EXPECT_FALSE(lookup("quortestext", type, 23));           // no room for the NUL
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
