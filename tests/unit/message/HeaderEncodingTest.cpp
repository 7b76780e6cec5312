// The encoders of header text: charsets, encoded words, quoted strings,
// folding and RFC 2231 parameters. Each is checked against an independent
// decoder where one is cheap, so the tests say what a reader gets back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/Charset.h"
#include "message/EncodedWords.h"
#include "message/ExtendedParameter.h"
#include "message/HeaderFolding.h"
#include "message/QuotedString.h"
#include "support/ReferenceBase64.h"
#include "support/ScopedSystemCall.h"

namespace quor {
namespace {

using test::ScopedSystemCall;

// Each pairs the name written on the wire with the code page that decides where characters end.
// The case tables below hold pointers to these constants.
const WireCharset kUtf8{"utf-8", 65001};
const WireCharset kShiftJis{"shift_jis", 932};
const WireCharset kWindows1252{"windows-1252", 1252};

// Setting bit 0x20 folds upper case to lower, so 'C' and 'c' both give 12. The argument must be a
// hex digit, as nothing else is rejected.
int Hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Decodes one encoded word; the charset and the bytes.
bool DecodeWord(const std::string& word, std::string& charset, std::string& bytes) {
    // Eight is the shortest form possible: "=?", a charset of one letter, "?q?" and "?=" with no
    // text between.
    if (word.size() < 8 || word.compare(0, 2, "=?") != 0 ||
        word.compare(word.size() - 2, 2, "?=") != 0)
        return false;
    const size_t q1 = word.find('?', 2);
    // The encoding is a single letter, so the next question mark has to stand exactly two places
    // after the one that ends the charset.
    if (q1 == std::string::npos || q1 + 3 > word.size() || word[q1 + 2] != '?') return false;
    charset = word.substr(2, q1 - 2);
    const char kind = word[q1 + 1];
    const std::string text = word.substr(q1 + 3, word.size() - 2 - (q1 + 3));
    bytes.clear();
    // Only lower-case 'q' and 'b' are accepted, the way the expected words below are written.
    if (kind == 'q') {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '_') {
                bytes += ' ';
            } else if (text[i] == '=') {
                // An escape cut short by the end of the text fails the word instead of reading
                // past it.
                if (i + 2 >= text.size()) return false;
                bytes += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
                i += 2;
            } else {
                bytes += text[i];
            }
        }
        // The word fails if a blank or one of these specials stands in it unencoded, even though
        // its bytes could be decoded. This holds the encoder to a form that can also stand in a
        // display name.
        return text.find_first_of(" ?\"(),.:;<>@[\\]") == std::string::npos;
    }
    return kind == 'b' && test::DecodeBase64(text, bytes);
}

// The lengths of the characters of `text`, by a rule written out here.
bool SplitsNoCharacter(const WireCharset& charset, const std::string& piece) {
    // Walks from character to character; a length of 0 or a step beyond the end means the piece is
    // not made of whole characters.
    for (size_t at = 0; at < piece.size();) {
        const size_t length = CharacterLength(charset, piece, at);
        if (length == 0) return false;
        at += length;
        if (at > piece.size()) return false;
    }
    // The last character is complete when no lead byte is left hanging.
    if (piece.empty()) return true;
    const auto last = static_cast<unsigned char>(piece.back());
    if (charset.codePage == 65001) {
        // The walk above cannot see a UTF-8 character cut by the end, because CharacterLength then
        // returns just the bytes that are left. So this goes back over the continuation bytes to
        // the lead byte and compares: E2 82 has a lead that wants 3 bytes and only 2 are there, so
        // the piece fails.
        size_t start = piece.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
        const auto lead = static_cast<unsigned char>(piece[start]);
        const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return piece.size() - start == want;
    }
    // A lone shift_jis lead byte has length 1 by itself, so an "x" is put behind it to see whether
    // it would open a pair. Only pieces of one byte are tested this way, since the last byte of a
    // longer one may be a trail byte with the same value as a lead byte.
    return !(charset.codePage == 932 &&
             CharacterLength(charset, std::string(1, static_cast<char>(last)) + "x", 0) == 2 &&
             piece.size() == 1);
}

TEST(CharsetTest, CodePagesHaveTheirIanaNames) {
    // 1249 and 1259 lie just outside the run from 1250 to 1258 and catch a range check that is off
    // by one. 437 and 28591 are real code pages that still get the fallback name.
    const struct {
        unsigned codePage;
        const char* name;
    } cases[] = {
        {1250, "windows-1250"},  {1252, "windows-1252"}, {1258, "windows-1258"},
        {874, "windows-874"},    {932, "shift_jis"},     {936, "gbk"},
        {949, "euc-kr"},         {950, "big5"},          {65001, "utf-8"},
        {1249, "unknown-8bit"},  {1259, "unknown-8bit"}, {437, "unknown-8bit"},
        {28591, "unknown-8bit"}, {0, "unknown-8bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        EXPECT_EQ(CharsetName(c.codePage), c.name);
    }
}

TEST(CharsetTest, TheMessageCharsetIsTheCodePagesInThe8BitBuildAndUtf8InThe16Bit) {
    // The fixed answer keeps the test independent of the machine's own code page. The plus sign
    // turns the lambda into a plain function pointer, which works only while it captures nothing.
    ScopedSystemCall acp(
        &sys::SystemCallTable::GetACP, +[]() -> unsigned { return 932; });
    const WireCharset charset = MessageCharset();
    EXPECT_EQ(charset.name, kWideBuild ? "utf-8" : "shift_jis");
    EXPECT_EQ(charset.codePage, kWideBuild ? 65001u : 932u);
}

TEST(CharsetTest, CharacterLengthsFollowTheLeadBytes) {
    // In the long shift_jis row 82 and E0 open pairs, while B1 is a character of one byte. The
    // last byte, 40, is "@" in ASCII but counts here as the trail byte of E0.
    const struct {
        const WireCharset* charset;
        std::string text;
        std::vector<size_t> lengths;
    } cases[] = {
        {&kUtf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {1, 2, 3, 4}},
        {&kUtf8, "\xE2\x82", {2}},  // cut short by the end
        {&kUtf8,
         "\xE2"
         "a",
         {1, 1}},                      // cut short by a byte that is no continuation
        {&kUtf8, "\x80\xBF", {1, 1}},  // stray continuation bytes
        {&kShiftJis,
         "\x82\xA0\xB1"
         "a\xE0\x40",
         {2, 1, 1, 2}},
        {&kShiftJis, "\x82", {1}},
        {&kWindows1252, "\xE9\x82", {1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<size_t> lengths;
        // The step is the length just pushed by the body, so every length has to be at least 1 for
        // the loop to advance.
        for (size_t at = 0; at < c.text.size(); at += lengths.back())
            lengths.push_back(CharacterLength(*c.charset, c.text, at));
        EXPECT_EQ(lengths, c.lengths);
    }
}

TEST(EncodedWordsTest, TextThatPlainAsciiCannotCarry) {
    EXPECT_FALSE(NeedsEncodedWords("Quarterly figures, (draft) \"v2\""));
    EXPECT_FALSE(NeedsEncodedWords(""));
    // An opening "=?" alone, or the two marks in the wrong order as in the next line, cannot be
    // read as an encoded word and may stay plain.
    EXPECT_FALSE(NeedsEncodedWords("a=?b"));
    EXPECT_FALSE(NeedsEncodedWords("?= then =?"));
    EXPECT_TRUE(
        NeedsEncodedWords("Gr\xC3\xBC\xC3\x9F"
                          "e"));
    EXPECT_TRUE(NeedsEncodedWords("caf\xE9"));
    // This is pure ASCII, but a reader would decode it and show something else, so it has to be
    // encoded to arrive as written.
    EXPECT_TRUE(NeedsEncodedWords("looks =?utf-8?q?encoded?= but is not"));
}

TEST(EncodedWordsTest, ShortTextsBecomeOneWordInTheShorterEncoding) {
    // The length of the result decides the encoding. The last row has 7 bytes: base64 takes 12
    // characters, while q takes 3 plain letters and 4 escapes, 15 in all, so b is chosen. "Caf\xE9
    // au lait" takes 14 in q against 16 in base64. In the first row the real underscore becomes
    // =5F, because a bare one stands for a blank.
    const struct {
        const WireCharset* charset;
        const char* text;
        const char* word;
    } cases[] = {
        {&kUtf8, "Re: Caf\xC3\xA9 \"Le Dome\" at noon today_",
         "=?utf-8?q?Re=3A_Caf=C3=A9_=22Le_Dome=22_at_noon_today=5F?="},
        {&kWindows1252, "Caf\xE9 au lait", "=?windows-1252?q?Caf=E9_au_lait?="},
        {&kUtf8, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "=?utf-8?b?5pel5pys6Kqe?="},
        {&kUtf8,
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "=?utf-8?b?R3LDvMOfZQ==?="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EncodeWords(c.text, *c.charset), std::vector<std::string>{c.word});
    }
    // Empty text gives no word at all, not a word with empty contents.
    EXPECT_TRUE(EncodeWords("", kUtf8).empty());
}

TEST(EncodedWordsTest, LongTextsSplitBetweenCharactersIntoWordsOfAtMost75) {
    // The four texts mix characters of different widths, from 1 to 4 bytes, so that a split made
    // by counting bytes alone would be likely to cut one. The shift_jis text also has a trail
    // byte, 7B, that is an ASCII brace by value.
    std::string latin, cjk, emoji, sjis;
    for (int i = 0; i < 60; ++i) {
        latin +=
            "Gr\xC3\xBC\xC3\x9F"
            "e ";
        cjk += "\xE6\x97\xA5\xE6\x9C\xAC";
        emoji +=
            "\xF0\x9F\x98\x80"
            "a";
        sjis +=
            "\x93\xFA\x96\x7B"
            "x";
    }
    const struct {
        const WireCharset* charset;
        std::string text;
    } cases[] = {{&kUtf8, latin}, {&kUtf8, cjk}, {&kUtf8, emoji}, {&kShiftJis, sjis}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The last argument limits the first word only, which shares its line with whatever stands
        // before it; the words after it may use the full length.
        const std::vector<std::string> words = EncodeWords(c.text, *c.charset, 60);
        ASSERT_GT(words.size(), 1u);
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) {
            SCOPED_TRACE(words[i]);
            EXPECT_LE(words[i].size(), i == 0 ? 60u : kMaxEncodedWordLength);
            std::string charset, bytes;
            ASSERT_TRUE(DecodeWord(words[i], charset, bytes));
            EXPECT_EQ(charset, c.charset->name);
            // Each word is checked by itself, since a reader may convert every word to text before
            // joining them. The joined bytes alone would not show a character divided between two
            // words.
            EXPECT_TRUE(SplitsNoCharacter(*c.charset, bytes));
            joined += bytes;
        }
        EXPECT_EQ(joined, c.text);
    }
}

TEST(QuotedStringTest, SpecialsQuotingAndUnquoting) {
    // Blanks, apostrophes and the other marks here need no quotes, and neither does an empty text.
    for (const char* plain : {"Ann Box", "O'Neil-Smith", "x_y!#$%&*+/=?^`{|}~", ""})
        EXPECT_FALSE(HasSpecials(plain)) << plain;
    // The dot in "J. Doe" counts as a special, although it is common in names.
    for (const char* special : {"Doe, John", "ann@home", "Bo (x", "a;b", "a:b", "J. Doe", "\"q\"",
                                "back\\slash", "[x]", "a>b"})
        EXPECT_TRUE(HasSpecials(special)) << special;

    // The opening quote must be closed by the very last character and by none before it. So "a"
    // "b" fails because it closes early, a final quote behind a backslash is escaped and closes
    // nothing, and a single quote cannot both open and close.
    const struct {
        const char* text;
        bool quoted;
    } cases[] = {
        {"\"Doe, John\"", true}, {"\"\"", true},      {"\"say \\\"hi\\\"\"", true},
        {"\"a\" \"b\"", false},  {"\"a\"b\"", false}, {"\"a\\\"", false},
        {"\"", false},           {"Doe", false},      {"\"open", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsQuotedString(c.text), c.quoted) << c.text;

    // Text with both a quote and a backslash shows that each of them gets a backslash in front,
    // and that unquoting takes off exactly one.
    const std::string text = "say \"hi\" to C:\\temp";
    const std::string quoted = QuoteString(text);
    EXPECT_EQ(quoted, "\"say \\\"hi\\\" to C:\\\\temp\"");
    EXPECT_TRUE(IsQuotedString(quoted));
    EXPECT_EQ(UnquoteString(quoted), text);
}

// What a reader that unfolds gets: the line breaks removed.
std::string Unfolded(std::string line) {
    // Only a break with text behind it is removed, so the CR LF that ends the header stays. The
    // blank after a break is kept as part of the text: "a\r\n b\r\n" becomes "a b\r\n".
    for (size_t at; (at = line.find("\r\n")) != std::string::npos && at + 2 < line.size();)
        line.erase(at, 2);
    return line;
}

// Splits at each CR LF and leaves it out: "a\r\n b\r\n" gives "a" and " b". The text must end with
// CR LF, because the step to the next line relies on finding one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST(HeaderFoldingTest, ShortLinesStayAsTheyAre) {
    FoldedLine line("Subject: ");
    line.AppendText("  two  blanks\tand a tab ");
    // Runs of blanks, the tab and the blank at the end all survive; Fold adds just the closing CR
    // LF.
    EXPECT_EQ(line.Fold(kMaxLineLength), "Subject:   two  blanks\tand a tab \r\n");
}

TEST(HeaderFoldingTest, LongLinesFoldAtBlanksAndUnfoldToTheSameText) {
    std::string text;
    // Every seventh word is followed by a tab and two blanks, so that folding also meets runs of
    // white space.
    for (int i = 0; i < 300; ++i) text += "word" + std::to_string(i) + (i % 7 ? " " : "\t  ");
    FoldedLine line("Subject: ");
    line.AppendText(text);
    const std::string folded = line.Fold(kMaxLineLength);
    const std::vector<std::string> lines = Lines(folded);
    ASSERT_GT(lines.size(), 1u);
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), kMaxLineLength);
        // Some readers take a line of blanks for the empty line that ends the header, so a fold
        // must leave something visible on both sides.
        EXPECT_NE(l.find_first_not_of(" \t"), std::string::npos) << "a line of blanks only";
    }
    EXPECT_EQ(Unfolded(folded), "Subject: " + text + "\r\n");
}

TEST(HeaderFoldingTest, AtomsStayWholeAndListCommasMayBreak) {
    FoldedLine line("To: ");
    const std::string longAddress(100, 'a');
    line.AppendAtom(longAddress + "@x.test");
    line.AppendAtom(",");
    // AllowBreak marks a place to fold where the text has no blank. The blank appears only if the
    // line is folded there, as the two results below show.
    line.AllowBreak();
    line.AppendAtom("b@y.test");
    line.AppendAtom(",");
    line.AllowBreak();
    line.AppendText("Cy Dee ");
    line.AppendAtom("<cy@z.test>");
    // The first address with "To: " and its comma is 112 characters long and still stays in one
    // piece. The break comes at the first place allowed after it, and the rest, 28 characters with
    // its blank, fits on one line.
    EXPECT_EQ(line.Fold(kEncodedLineLength),
              "To: " + longAddress + "@x.test,\r\n b@y.test,Cy Dee <cy@z.test>\r\n");
    // The same object is folded a second time, so Fold must leave its contents unchanged. At 139
    // characters the whole line now fits.
    EXPECT_EQ(line.Fold(kMaxLineLength),
              "To: " + longAddress + "@x.test,b@y.test,Cy Dee <cy@z.test>\r\n");
}

// Joins the sections of an RFC 2231 parameter and undoes the percent-encoding.
std::string DecodeExtended(const std::string& text, const std::string& name, std::string& charset) {
    std::string encoded;
    for (const std::string& line : Lines(text + "\r\n")) {
        if (line.empty() || line == ";") continue;
        std::string section = line.substr(1);  // the folding blank
        // The semicolon separates this section from the next and is no part of the value.
        if (!section.empty() && section.back() == ';') section.pop_back();
        const size_t equals = section.find('=');
        std::string value = section.substr(equals + 1);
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
        // Decoding waits until all sections are joined, so the bytes of one character may come
        // from two of them.
        if (encoded[i] == '%') {
            bytes += static_cast<char>(Hex(encoded[i + 1]) * 16 + Hex(encoded[i + 2]));
            i += 2;
        } else {
            bytes += encoded[i];
        }
    }
    return bytes;
}

TEST(ExtendedParameterTest, NamesArePercentEncodedAndContinuedWhenLong) {
    // A short name gets no section number. Blank and quotes are escaped along with the non-ASCII
    // bytes, while letters, digits and the dot stay readable.
    EXPECT_EQ(ExtendedParameter("filename", "\xC3\xA9t\xC3\xA9 \"1\".txt", kUtf8),
              ";\r\n filename*=utf-8''%C3%A9t%C3%A9%20%221%22.txt");

    std::string longName;
    for (int i = 0; i < 40; ++i) longName += "\xE6\x97\xA5\xE6\x9C\xAC-";
    const std::string text = ExtendedParameter("filename", longName, kUtf8);
    EXPECT_EQ(text.compare(0, 25, ";\r\n filename*0*=utf-8''%E"), 0) << text;
    // Dropping the first three characters, the semicolon and its line break, makes line i the
    // section with number i.
    const std::vector<std::string> lines = Lines(text.substr(3) + "\r\n");
    ASSERT_GT(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_LE(lines[i].size(), kEncodedLineLength);
        EXPECT_EQ(lines[i].rfind(" filename*" + std::to_string(i) + "*=", 0), 0u);
    }
    std::string charset;
    // Decoding to the original name shows that no byte was lost or doubled where one section ends
    // and the next begins.
    EXPECT_EQ(DecodeExtended(text, "filename", charset), longName);
    EXPECT_EQ(charset, "utf-8");
}

}  // namespace
}  // namespace quor
