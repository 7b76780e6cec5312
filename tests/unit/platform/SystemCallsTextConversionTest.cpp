// The table's text conversion calls, WideCharToMultiByte and
// MultiByteToWideChar: the Win32 length rules, and surrogate pairs.
#include <gtest/gtest.h>

#include <string>

#include "PlatformTestSupport.h"
#include "platform/SystemCalls.h"

namespace quor::test {
namespace {

using Wide = std::basic_string<wchar16>;

TEST(SystemCallsTextConversionTest, FollowTheWin32LengthRules) {
    auto& calls = sys::SystemCalls();
    const Wide text = W16("abc");
    // -1 counts the NUL; an output length of 0 asks for the size.
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), -1, nullptr, 0,
                                        nullptr, nullptr),
              4);
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), 3, nullptr, 0, nullptr,
                                        nullptr),
              3);

    // An explicit length converts exactly that much and adds no NUL.
    char out[8] = "zzzzzzz";
    EXPECT_EQ(
        calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), 2, out, 8, nullptr, nullptr),
        2);
    EXPECT_EQ(std::string(out, 4), "abzz");

    // Too small a buffer fails and nothing is written past it.
    char small[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, text.c_str(), -1, small, 2, nullptr,
                                        nullptr),
              0);
    EXPECT_EQ(small[2], '#');
    EXPECT_EQ(small[3], '#');

    wchar16 wide[4] = {wchar16('#'), wchar16('#'), wchar16('#'), wchar16('#')};
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "abc", -1, nullptr, 0), 4);
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "abc", -1, wide, 2), 0);
    EXPECT_EQ(wide[2], wchar16('#'));
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "abc", -1, wide, 4), 4);
    EXPECT_EQ(Wide(wide), W16("abc"));
}

#if !defined(_WIN32)
TEST(SystemCallsTextConversionTest, SurrogatePairsCountAsTwoUnitsAndAreNeverSplit) {
    auto& calls = sys::SystemCalls();
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "\xF0\x9F\x98\x80", -1, nullptr, 0),
              3);
    wchar16 wide[2] = {wchar16('#'), wchar16('#')};
    EXPECT_EQ(calls.MultiByteToWideChar(sys::kCodePageAnsi, 0, "\xF0\x9F\x98\x80", 4, wide, 1), 0);
    EXPECT_EQ(wide[0], wchar16('#'));

    int usedDefault = -1;
    const Wide lone{wchar16(0xDFFF)};
    char out[4] = {};
    EXPECT_EQ(calls.WideCharToMultiByte(sys::kCodePageAnsi, 0, lone.c_str(), 1, out, 4, nullptr,
                                        &usedDefault),
              1);
    EXPECT_EQ(out[0], '?');
    EXPECT_EQ(usedDefault, 1);
}
#endif

}  // namespace
}  // namespace quor::test
