// Header lines as they go on the wire: what stays as composed, what becomes
// a quoted string or encoded words, and how long lines fold.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "HeaderTestSupport.h"
#include "message/HeaderFolding.h"
#include "message/WireHeader.h"

namespace quor {
namespace {

using test::kUtf8;

std::string AddressLine(const std::vector<WireAddress>& addresses) {
    WireHeaderWriter writer(kUtf8);
    writer.Addresses("To: ", addresses);
    return writer.Finish();
}

TEST(WireHeaderTest, DisplayNamesAreQuotedOrEncodedOnlyWhenTheyMustBe) {
    const struct {
        WireAddress address;
        const char* written;
    } cases[] = {
        // The composed form stays: plain names, bare addresses, empty ones.
        {{"Ann Box ", "ann@x"}, "Ann Box <ann@x>"},
        {{"Ann", "ann@x"}, "Ann<ann@x>"},
        {{"", "ann@x"}, "ann@x"},
        {{"Ann ", ""}, ""},
        {{"\"Doe, John\" ", "j@x"}, "\"Doe, John\" <j@x>"},
        // Specials: one quoted string, blanks around the name kept outside.
        {{"Doe, John ", "ann@x"}, "\"Doe, John\" <ann@x>"},
        {{"ann@home ", "ann@x"}, "\"ann@home\" <ann@x>"},
        {{"Bo (x ", "bo@x"}, "\"Bo (x\" <bo@x>"},
        {{" J. Doe", "j@x"}, " \"J. Doe\"<j@x>"},
        {{"say \"hi\" ", "s@x"}, "\"say \\\"hi\\\"\" <s@x>"},
        {{"\"a\" \"b\" ", "s@x"}, "\"\\\"a\\\" \\\"b\\\"\" <s@x>"},
        {{"a;b:c\\d ", "s@x"}, "\"a;b:c\\\\d\" <s@x>"},
        // Non-ASCII: encoded words, the content of a quoted string unquoted,
        // and a blank before the "<" always.
        {{"J\xC3\xB6rg ", "j@x"}, "=?utf-8?b?SsO2cmc=?= <j@x>"},
        {{"\"M\xC3\xBCller, Hans\" ", "h@x"}, "=?utf-8?q?M=C3=BCller=2C_Hans?= <h@x>"},
        {{"J\xC3\xB6rg", "j@x"}, "=?utf-8?b?SsO2cmc=?= <j@x>"},
        // Text that would be read as an encoded word is encoded itself.
        {{"=?utf-8?q?x?= ", "j@x"}, "=?utf-8?b?PT91dGYtOD9xP3g/PQ==?= <j@x>"},
        // Control characters (C0 but the tab, and DEL) never stand raw.
        {{"a\x01"
          "b\x07"
          "c\x0B"
          "d\x0C"
          "e\x1B"
          "f\x7Fg ",
          "c@x"},
         "=?utf-8?b?YQFiB2MLZAxlG2Z/Zw==?= <c@x>"},
        {{"\"Bo\x7F\" ", "b@x"}, "=?utf-8?b?Qm9/?= <b@x>"},
        {{"Ann\tBox ", "t@x"}, "Ann\tBox <t@x>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(AddressLine({c.address}), std::string("To: ") + c.written + "\r\n\r\n");
    }
}

TEST(WireHeaderTest, AddressListsJoinWithCommasAndFoldAfterThem) {
    EXPECT_EQ(AddressLine({{"", "a@x"}, {"Ann ", ""}, {"Bo ", "b@x"}}),
              "To: a@x,,Bo <b@x>\r\n\r\n");

    // A list with encoded words keeps to 78 characters, folding after commas
    // and between words.
    std::vector<WireAddress> many;
    for (int i = 0; i < 8; ++i)
        many.push_back({"J\xC3\xB6rg M\xC3\xBCller ", "jm" + std::to_string(i) + "@x.test"});
    const std::string folded = AddressLine(many);
    size_t lines = 0;
    for (size_t at = 0; at + 2 < folded.size(); ++lines) {
        const size_t end = folded.find("\r\n", at);
        EXPECT_LE(end - at, kEncodedLineLength) << folded.substr(at, end - at);
        at = end + 2;
    }
    EXPECT_GT(lines, 4u);
    EXPECT_NE(folded.find(",\r\n =?utf-8?"), std::string::npos) << folded;

    // A plain list folds past 78 too, after a comma, and unfolds to the
    // list with a blank after those commas.
    std::vector<WireAddress> plain;
    std::string unfolded = "To: ";
    for (int i = 0; i < 20; ++i) {
        plain.push_back({"", "recipient" + std::to_string(i) + "@example.test"});
        unfolded += (i > 0 ? "," : "") + plain.back().address;
    }
    const std::string longList = AddressLine(plain);
    const size_t firstBreak = longList.find("\r\n");
    EXPECT_LE(firstBreak, kEncodedLineLength);
    EXPECT_GT(firstBreak, kEncodedLineLength - 25);
    EXPECT_EQ(longList.substr(firstBreak - 1, 4), ",\r\n ");
    std::string back = longList.substr(0, longList.size() - 4);
    for (size_t at; (at = back.find("\r\n ")) != std::string::npos;) back.replace(at, 3, "");
    for (size_t at; (at = back.find(", ")) != std::string::npos;) back.replace(at, 2, ",");
    EXPECT_EQ(back, unfolded);
}

TEST(WireHeaderTest, SubjectsStayPlainFoldOrBecomeWords) {
    auto subject = [](const std::string& value) {
        WireHeaderWriter writer(kUtf8);
        writer.Unstructured("Subject: ", value);
        return writer.Finish();
    };
    EXPECT_EQ(subject(""), "Subject: \r\n\r\n");
    EXPECT_EQ(subject("Quarterly figures (draft), \"v2\": a=b"),
              "Subject: Quarterly figures (draft), \"v2\": a=b\r\n\r\n");
    EXPECT_EQ(subject("Gr\xC3\xBC\xC3\x9F"
                      "e"),
              "Subject: =?utf-8?b?R3LDvMOfZQ==?=\r\n\r\n");

    // Words: folded at blanks into lines of at most 78, which unfold to the
    // subject; a line of 78 stays whole.
    const std::string line78 = "Subject: " + std::string(40, 'a') + " " + std::string(28, 'b');
    ASSERT_EQ(line78.size(), kEncodedLineLength);
    EXPECT_EQ(subject(line78.substr(9)), line78 + "\r\n\r\n");
    EXPECT_EQ(subject(line78.substr(9) + "b"),
              "Subject: " + std::string(40, 'a') + "\r\n " + std::string(29, 'b') + "\r\n\r\n");
    std::string words;
    while (words.size() < 1200) words += "figures ";
    const std::string long1 = subject(words);
    size_t lines = 0;
    for (size_t at = 0; at + 2 < long1.size(); ++lines) {
        const size_t end = long1.find("\r\n", at);
        EXPECT_LE(end - at, kEncodedLineLength) << long1.substr(at, end - at);
        at = end + 2;
    }
    EXPECT_GT(lines, 15u);
    std::string back = long1.substr(9, long1.size() - 13);
    for (size_t at; (at = back.find("\r\n")) != std::string::npos;) back.erase(at, 2);
    EXPECT_EQ(back, words);
    // A run of 100 without a blank cannot fold: it stays plain and whole.
    const std::string run(100, 'r');
    EXPECT_EQ(subject("a " + run), "Subject: a\r\n " + run + "\r\n\r\n");

    // Control characters make encoded words; a tab stays.
    EXPECT_EQ(subject("a\x01"
                      "b\x7F"),
              "Subject: =?utf-8?q?a=01b=7F?=\r\n\r\n");
    EXPECT_EQ(subject("a\tb"), "Subject: a\tb\r\n\r\n");

    // 1200 characters without a blank cannot fold plainly: encoded words.
    const std::string long2 = subject(std::string(1200, 'x'));
    EXPECT_EQ(long2.rfind("Subject: =?utf-8?q?xxx", 0), 0u) << long2.substr(0, 80);
    EXPECT_LE(long2.find("\r\n"), kEncodedLineLength);
}

TEST(WireHeaderTest, AttachmentNamesAreTokensQuotedStringsOrExtendedParameters) {
    const struct {
        const char* title;
        const char* type;
        const char* disposition;
    } cases[] = {
        {"report.txt", "; name=report.txt", "; filename=report.txt"},
        {"data_2026-12-22.csv", "; name=data_2026-12-22.csv", "; filename=data_2026-12-22.csv"},
        {"a;b=c (1).txt", "; name=\"a;b=c (1).txt\"", "; filename=\"a;b=c (1).txt\""},
        {"back\\slash", "; name=\"back\\\\slash\"", ";\r\n filename*=us-ascii''back%5Cslash"},
        {"my report;v2.txt", "; name=\"my report;v2.txt\"", "; filename=\"my report;v2.txt\""},
        {"say \"hi\".txt", "; name=\"say \\\"hi\\\".txt\"",
         ";\r\n filename*=us-ascii''say%20%22hi%22.txt"},
        {"\xC3\xA9t\xC3\xA9.txt", ";\r\n name=\"=?utf-8?b?w6l0w6kudHh0?=\"",
         ";\r\n filename*=utf-8''%C3%A9t%C3%A9.txt"},
        {"\xC3\xA9 \"1\".txt", ";\r\n name*=utf-8''%C3%A9%20%221%22.txt",
         ";\r\n filename*=utf-8''%C3%A9%20%221%22.txt"},
        // A parameter whose line would pass 78 goes on a line of its own.
        {"a-name-of-forty-characters-for-line.txt",
         ";\r\n name=a-name-of-forty-characters-for-line.txt",
         ";\r\n filename=a-name-of-forty-characters-for-line.txt"},
        {"with blanks in a name of forty-two chars",
         ";\r\n name=\"with blanks in a name of forty-two chars\"",
         ";\r\n filename=\"with blanks in a name of forty-two chars\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(AttachmentHeaderLines(c.title, "application/octet-stream", kUtf8),
                  std::string("Content-Type: application/octet-stream") + c.type +
                      "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment" +
                      c.disposition + "\r\n\r\n");
    }
    // The type as given, its parameters before name=; a long type moves the
    // name to a line of its own.
    EXPECT_EQ(AttachmentHeaderLines("a.txt", "text/plain; charset=utf-8", kUtf8),
              "Content-Type: text/plain; charset=utf-8; name=a.txt\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=a.txt\r\n\r\n");
    const char* docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    EXPECT_EQ(AttachmentHeaderLines("a.docx", docx, kUtf8),
              std::string("Content-Type: ") + docx +
                  ";\r\n name=a.docx\r\n"
                  "Content-Transfer-Encoding: base64\r\n"
                  "Content-Disposition: attachment; filename=a.docx\r\n\r\n");
}

std::string PercentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The value of parameter `name` in a header's `lines` as a reader rebuilds
// it: its RFC 2231 form (one value or numbered sections, percent-decoded,
// without the charset'') when there is one, else the plain form unquoted.
// (A ";" stands between the fields, so that no value runs into the next.)
std::string ReadParameter(const std::string& lines, const std::string& name) {
    std::string unfolded;
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find("\r\n", at);
        if (at > 0 && lines[at] != ' ') unfolded += ';';
        unfolded += lines.substr(at, end - at);
        at = end + 2;
    }
    std::vector<std::string> parameters(1);
    bool quoted = false;
    for (size_t i = 0; i < unfolded.size(); ++i) {
        const char c = unfolded[i];
        if (quoted && c == '\\') {
            parameters.back() += unfolded[++i];
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            parameters.emplace_back();
        else if (c != ' ' || quoted)
            parameters.back() += c;
    }
    std::string plain;
    std::map<int, std::string> sections;
    for (const std::string& parameter : parameters) {
        const size_t equals = parameter.find('=');
        const std::string key = parameter.substr(0, equals);
        std::string_view value(parameter);
        value.remove_prefix(equals + 1);
        if (key == name) plain = value;
        if (key == name + "*") return PercentDecoded(value.substr(value.find("''") + 2));
        if (key.starts_with(name + "*") && key.ends_with("*") && key.size() > name.size() + 2) {
            const int section = std::stoi(key.substr(name.size() + 1));
            if (section == 0) value.remove_prefix(value.find("''") + 2);
            sections[section] = PercentDecoded(value);
        }
    }
    if (sections.empty()) return plain;
    std::string joined;
    for (const auto& [section, text] : sections) joined += text;
    return joined;
}

TEST(WireHeaderTest, AttachmentNamesNoLineHoldsAreContinuedWithinLinesOf78) {
    std::string japanese;
    for (int i = 0; i < 80; ++i) japanese += "\xE6\x97\xA5";
    std::string accents;
    for (int i = 0; i < 120; ++i) accents += "\xC3\xA9";
    const struct {
        std::string title;
        const char* firstName;  // how name= begins
    } cases[] = {
        {std::string(200, 'n') + ".txt", " name*0*=us-ascii''nnn"},
        {std::string(60, 'b') + " with blanks " + std::string(20, 'c') + ".pdf",
         " name*0*=us-ascii''bbb"},
        {std::string(70, 'q') + "\"quoted\".txt", " name*0*=us-ascii''qqq"},
        {japanese + ".txt", " name*0*=utf-8''%E6%97%A5"},
        {"long " + accents + ".txt", " name*0*=utf-8''long%20%C3%A9"},
        // One word still fits within quotes.
        {"\xC3\xA9t\xC3\xA9 " + std::string(20, 'x') + ".txt", " name=\"=?utf-8?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const std::string lines =
            AttachmentHeaderLines(c.title, "text/plain; charset=utf-8", kUtf8);
        for (size_t at = 0; at < lines.size();) {
            const size_t end = lines.find("\r\n", at);
            EXPECT_LE(end - at, kEncodedLineLength) << lines.substr(at, end - at);
            at = end + 2;
        }
        EXPECT_NE(lines.find(";\r\n" + std::string(c.firstName)), std::string::npos) << lines;
        EXPECT_EQ(ReadParameter(lines, "filename"), c.title) << lines;
        if (std::string(c.firstName).starts_with(" name*")) {
            EXPECT_EQ(ReadParameter(lines, "name"), c.title) << lines;
        }
    }
}

}  // namespace
}  // namespace quor
