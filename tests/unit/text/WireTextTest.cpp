// The conversion between the build's text and the bytes of the wire.
#include "text/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/TestText.h"

namespace quor {
namespace {

using test::T;

// Text the ANSI code page can hold comes back as it went out, NUL units
// included, and nothing after a NUL is lost.
TEST(WireText, TextGoesOutAndComesBackWholeWithItsNuls) {
    const tstring nul(1, QT('\0'));
    const tstring cases[] = {
        T(""),
        T("HELO client.test\r\n"),
        nul,
        T("K\u00F6ln") + nul + T("ok"),
        nul + T("lead") + nul + nul + T("trail") + nul,
    };
    for (const tstring& text : cases) {
        SCOPED_TRACE(test::Utf8(text));
        const std::string wire = ToWire(text);
        EXPECT_EQ(std::count(wire.begin(), wire.end(), '\0'),
                  std::count(text.begin(), text.end(), QT('\0')));
        EXPECT_EQ(FromWire(wire), text);
    }
}

TEST(WireText, AsciiIsTheSameBytesInBothBuilds) {
    const std::string ascii = "MAIL FROM:<ann@example.com>\r\n";
    EXPECT_EQ(ToWire(T(ascii)), ascii);
    EXPECT_EQ(FromWire(ascii), T(ascii));
}

}  // namespace
}  // namespace quor
