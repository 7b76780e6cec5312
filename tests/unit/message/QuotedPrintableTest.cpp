// Quoted-printable encoding of the text part, checked against a decoder that
// applies the SMTP data phase's dot rule first, as a recipient's side does.
#include <gtest/gtest.h>

#include <string>

#include "message/QuotedPrintable.h"
#include "support/ReferenceQuotedPrintable.h"

namespace quor {
namespace {

// The data phase's dot rule undone: one dot dropped from each line that
// starts with one.
std::string Unstuffed(const std::string& text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        out += line;
        if (end < text.size()) out += "\r\n";
        at = end + 2;
    }
    return out;
}

// What a recipient reads: the data phase drops one dot from each line that
// starts with one, then quoted-printable is decoded.
std::string Received(const std::string& wire) {
    return test::DecodeQuotedPrintable(Unstuffed(wire)).value_or("<not quoted-printable>");
}

TEST(QuotedPrintableTest, EncodesWhatMustBeEncodedAndNothingElse) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text, ok.\r\nsecond", "plain text, ok.\r\nsecond"},
        {"a=b", "a=3Db"},
        {"trailing \r\ntab\t\r\nend ", "trailing=20\r\ntab=09\r\nend=20"},
        {"two  \r\n", "two =20\r\n"},
        {"caf\xC3\xA9", "caf=C3=A9"},
        {"bare\rcr", "bare=0Dcr"},
        {"..stuffed dot line\r\n", "..stuffed dot line\r\n"},
        {std::string(76, 'x'), std::string(75, 'x') + "=\r\nx"},
        {std::string(75, 'x') + ".dot", std::string(75, 'x') + "=\r\n=2Edot"},
        {std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
        // No encoded line begins with "-", so none can pass for a delimiter.
        {"--#BOUNDARY#\r\n-x\r\na-b", "=2D-#BOUNDARY#\r\n=2Dx\r\na-b"},
        {std::string(75, 'x') + "--", std::string(75, 'x') + "=\r\n=2D-"},
        {"From here\r\nFrom\r\nnot From ", "=46rom here\r\nFrom\r\nnot From=20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(EncodeQuotedPrintable(c.in), c.out);
    }
}

TEST(QuotedPrintableTest, RecipientsReadTheTextAsItWas) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += static_cast<char>((i * 7919) % 256);
        if (i % 97 == 0) text += "\r\n";
        if (i % 131 == 0) text += "\r\n..";
        if (i % 151 == 0) text += "\r\n--#BOUNDARY#--";
    }
    // Dots at line starts are doubled in the text, as the body holds it.
    const std::string unstuffed = Unstuffed(text);
    // Lone CRs and LFs are encoded as bytes, so compare after that too.
    const std::string encoded = EncodeQuotedPrintable(text);
    EXPECT_EQ(Received(encoded), unstuffed);
    EXPECT_EQ(encoded.rfind('-', 0), std::string::npos);
    EXPECT_EQ(encoded.find("\r\n-"), std::string::npos);
}

}  // namespace
}  // namespace quor
