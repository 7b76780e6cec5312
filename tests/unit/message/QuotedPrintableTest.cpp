// Quoted-printable encoding of the text part, checked against a decoder
// written apart from it.
#include <gtest/gtest.h>

#include <string>

#include "message/QuotedPrintable.h"
#include "support/ReferenceQuotedPrintable.h"

namespace quor {
namespace {

// What a recipient reads: the quoted-printable decoded (the data phase's dot
// rule is DataPhaseWriter's, tested there).
std::string Received(const std::string& wire) {
    return test::DecodeQuotedPrintable(wire).value_or("<not quoted-printable>");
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
        // Dots of the text stay as they are; only a soft break never puts one
        // at the start of a line.
        {".dot line\r\n..\r\n.", ".dot line\r\n..\r\n."},
        // A line's length is the text's: the data phase's second dot is not
        // counted (it is gone again when the recipient reads the line).
        {"." + std::string(74, 'x'), "." + std::string(74, 'x')},
        {"." + std::string(75, 'x'), "." + std::string(74, 'x') + "=\r\nx"},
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
    // Lone CRs and LFs are encoded as bytes, so compare after that too.
    const std::string encoded = EncodeQuotedPrintable(text);
    EXPECT_EQ(Received(encoded), text);
    EXPECT_EQ(encoded.rfind('-', 0), std::string::npos);
    EXPECT_EQ(encoded.find("\r\n-"), std::string::npos);
}

}  // namespace
}  // namespace quor
