// RFC 2231 parameters: percent-encoded names, continued when long, checked
// against an independent decoder.
#include "message/ExtendedParameter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeaderTestSupport.h"
#include "message/Charset.h"
#include "message/HeaderFolding.h"

namespace quor {
namespace {

using test::Hex;
using test::kUtf8;
using test::Lines;

// Joins the sections of an RFC 2231 parameter and undoes the percent-encoding.
std::string DecodeExtended(const std::string& text, const std::string& name, std::string& charset) {
    std::string encoded;
    // Lines needs a CR LF behind every line, and the parameter's last section has none, so one is
    // added here.
    for (const std::string& line : Lines(text + "\r\n")) {
        // The parameter opens with ";" and a line break, so the first line holds no section.
        if (line.empty() || line == ";") continue;
        std::string section = line.substr(1);  // the folding blank
        if (!section.empty() && section.back() == ';') section.pop_back();
        const size_t equals = section.find('=');
        std::string value = section.substr(equals + 1);
        // Only the first section, named "name*" or "name*0*", carries the charset and two quotes
        // before its value. A later "name*1*" is all value, so its text is appended as it stands.
        if (section.compare(0, equals, name + "*") == 0 ||
            section.compare(0, equals, name + "*0*") == 0) {
            const size_t quotes = value.find("''");
            charset = value.substr(0, quotes);
            value = value.substr(quotes + 2);
        }
        encoded += value;
    }
    std::string bytes;
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            // "%C3" becomes 12 * 16 + 3 = 195; the loop then steps over both digits.
            bytes += static_cast<char>(Hex(encoded[i + 1]) * 16 + Hex(encoded[i + 2]));
            i += 2;
        } else {
            bytes += encoded[i];
        }
    }
    return bytes;
}

TEST(ExtendedParameterTest, NamesArePercentEncodedAndContinuedWhenLong) {
    EXPECT_EQ(ExtendedParameter("filename", "\xC3\xA9t\xC3\xA9 \"1\".txt", kUtf8),
              ";\r\n filename*=utf-8''%C3%A9t%C3%A9%20%221%22.txt");

    std::string longName;
    // Each round adds six bytes that must be encoded, 18 characters on the wire, and a dash.
    for (int i = 0; i < 40; ++i) longName += "\xE6\x97\xA5\xE6\x9C\xAC-";
    const std::string text = ExtendedParameter("filename", longName, kUtf8);
    // The 25 characters end inside the first escape, which pins down the section number, charset
    // and quotes.
    EXPECT_EQ(text.compare(0, 25, ";\r\n filename*0*=utf-8''%E"), 0) << text;
    const std::vector<std::string> lines = Lines(text.substr(3) + "\r\n");
    ASSERT_GT(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_LE(lines[i].size(), kEncodedLineLength);
        // rfind with position 0 tests for a prefix, so the sections must be numbered from 0
        // without a gap.
        EXPECT_EQ(lines[i].rfind(" filename*" + std::to_string(i) + "*=", 0), 0u);
    }
    std::string charset;
    EXPECT_EQ(DecodeExtended(text, "filename", charset), longName);
    EXPECT_EQ(charset, "utf-8");
}

}  // namespace
}  // namespace quor
