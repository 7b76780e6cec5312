// The conversion between the build's text and the bytes of the wire.
#include "platform/TextConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/TestText.h"

namespace quor {
namespace {

using test::T;

// Text comes back as it went out, NUL units included, and nothing after a
// NUL is lost; the 16-bit build's wire text is UTF-8, so no character is.
TEST(WireText, TextGoesOutAndComesBackWholeWithItsNuls) {
    const tstring nul(1, QT('\0'));
    const tstring cases[] = {
        T(""),
        T("HELO client.test\r\n"),
        nul,
        T("K\u00F6ln") + nul + T("ok"),
        nul + T("lead") + nul + nul + T("trail") + nul,
        T("\u65E5\u672C\u8A9E \U0001F600 \u0394"),
    };
    for (const tstring& text : cases) {
        SCOPED_TRACE(test::Utf8(text));
        const std::string wire = ToWire(text);
        EXPECT_EQ(std::count(wire.begin(), wire.end(), '\0'),
                  std::count(text.begin(), text.end(), QT('\0')));
        EXPECT_EQ(FromWire(wire), text);
    }
}

TEST(WireText, The16BitBuildsWireTextIsUtf8) {
    const tstring text = T("Gr\u00FC\u00DFe \u65E5\U0001F600");
    EXPECT_EQ(ToWire(text),
              "Gr\xC3\xBC\xC3\x9F"
              "e \xE6\x97\xA5\xF0\x9F\x98\x80");
#if QUOR_WIDE
    const tstring lone = tstring(1, static_cast<tchar>(0xD800)) + QT("x");
    EXPECT_EQ(ToWire(lone), "\xEF\xBF\xBDx");
    EXPECT_EQ(FromWire("a\xFF"
                       "b"),
              T("a\uFFFD"
                "b"));
#endif
}

TEST(WireText, AsciiIsTheSameBytesInBothBuilds) {
    const std::string ascii = "MAIL FROM:<ann@example.com>\r\n";
    EXPECT_EQ(ToWire(T(ascii)), ascii);
    EXPECT_EQ(FromWire(ascii), T(ascii));
}

}  // namespace
}  // namespace quor
