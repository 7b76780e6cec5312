// Encoded words (RFC 2047): which text needs them, the shorter encoding, and
// the split of long texts between characters, checked against an independent
// decoder, so the tests say what a reader gets back.
#include "message/EncodedWords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeaderTestSupport.h"
#include "message/Charset.h"
#include "support/ReferenceBase64.h"

namespace quor {
namespace {

using test::Hex;
using test::kUtf8;

const WireCharset kShiftJis{"shift_jis", 932};
const WireCharset kWindows1252{"windows-1252", 1252};

// Decodes one encoded word; the charset and the bytes.
bool DecodeWord(const std::string& word, std::string& charset, std::string& bytes) {
    if (word.size() < 8 || word.compare(0, 2, "=?") != 0 ||
        word.compare(word.size() - 2, 2, "?=") != 0)
        return false;
    const size_t q1 = word.find('?', 2);
    // Exactly one letter, the encoding, may stand between the second and third '?'.
    if (q1 == std::string::npos || q1 + 3 > word.size() || word[q1 + 2] != '?') return false;
    charset = word.substr(2, q1 - 2);
    const char kind = word[q1 + 1];
    // Runs from after the third '?' up to the closing "?=".
    const std::string text = word.substr(q1 + 3, word.size() - 2 - (q1 + 3));
    bytes.clear();
    if (kind == 'q') {
        for (size_t i = 0; i < text.size(); ++i) {
            // In this encoding an underscore stands for a space; a real underscore arrives as =5F.
            if (text[i] == '_') {
                bytes += ' ';
            } else if (text[i] == '=') {
                // An '=' needs two digits after it, so one cut off at the end makes the word
                // invalid.
                if (i + 2 >= text.size()) return false;
                bytes += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
                i += 2;
            } else {
                bytes += text[i];
            }
        }
        // Also fails the word if one of these characters was left unencoded, even though its bytes
        // could be read.
        return text.find_first_of(" ?\"(),.:;<>@[\\]") == std::string::npos;
    }
    return kind == 'b' && test::DecodeBase64(text, bytes);
}

// The lengths of the characters of `text`, by a rule written out here.
bool SplitsNoCharacter(const WireCharset& charset, const std::string& piece) {
    for (size_t at = 0; at < piece.size();) {
        const size_t length = CharacterLength(charset, piece, at);
        // A length of zero would keep the loop from ever moving on.
        if (length == 0) return false;
        at += length;
        if (at > piece.size()) return false;
    }
    // The last character is complete when no lead byte is left hanging.
    if (piece.empty()) return true;
    const auto last = static_cast<unsigned char>(piece.back());
    if (charset.codePage == 65001) {
        // Steps back over continuation bytes to the last lead byte, whose value tells how long the
        // character should be. A piece ending in E6 97 stops at E6, which wants three bytes where
        // only two remain, so it is rejected.
        size_t start = piece.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(piece[start]) & 0xC0) == 0x80) --start;
        const auto lead = static_cast<unsigned char>(piece[start]);
        const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        return piece.size() - start == want;
    }
    // A lead byte at the very end reports length 1, so an "x" is put after it to make it show as
    // the first half of a pair.
    return !(charset.codePage == 932 &&
             CharacterLength(charset, std::string(1, static_cast<char>(last)) + "x", 0) == 2 &&
             piece.size() == 1);
}

// Plain ASCII needs encoding only if a reader could take part of it for an encoded word. A lone
// "=?" is not enough, nor are both marks in the wrong order.
TEST(EncodedWordsTest, TextThatPlainAsciiCannotCarry) {
    EXPECT_FALSE(NeedsEncodedWords("Quarterly figures, (draft) \"v2\""));
    EXPECT_FALSE(NeedsEncodedWords(""));
    EXPECT_FALSE(NeedsEncodedWords("a=?b"));
    EXPECT_FALSE(NeedsEncodedWords("?= then =?"));
    EXPECT_TRUE(
        NeedsEncodedWords("Gr\xC3\xBC\xC3\x9F"
                          "e"));
    EXPECT_TRUE(NeedsEncodedWords("caf\xE9"));
    EXPECT_TRUE(NeedsEncodedWords("looks =?utf-8?q?encoded?= but is not"));
}

// The shorter result decides. "Caf\xE9 au lait" is 14 characters in q form against 16 in Base64.
// "Gr\xC3\xBC\xC3\x9F" with its final e would be 15 in q form but is 12 in Base64.
TEST(EncodedWordsTest, ShortTextsBecomeOneWordInTheShorterEncoding) {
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
    // An empty text gives no words at all, not one empty word.
    EXPECT_TRUE(EncodeWords("", kUtf8).empty());
}

TEST(EncodedWordsTest, LongTextsSplitBetweenCharactersIntoWordsOfAtMost75) {
    // The texts mix characters of different widths, so the places where a word is full fall at
    // different points within a character.
    std::string latin, cjk, emoji, sjis;
    for (int i = 0; i < 60; ++i) {
        latin +=
            "Gr\xC3\xBC\xC3\x9F"
            "e ";
        cjk += "\xE6\x97\xA5\xE6\x9C\xAC";
        emoji +=
            "\xF0\x9F\x98\x80"
            "a";
        // The second byte of the second pair, 7B, is an ordinary '{' by itself, so a split there
        // cannot be spotted from that byte alone.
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
        // The 60 limits the first word only; later words may use the full length.
        const std::vector<std::string> words = EncodeWords(c.text, *c.charset, 60);
        ASSERT_GT(words.size(), 1u);
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) {
            SCOPED_TRACE(words[i]);
            EXPECT_LE(words[i].size(), i == 0 ? 60u : kMaxEncodedWordLength);
            std::string charset, bytes;
            // Each word must decode by itself, so neither a Base64 group nor an escape may run on
            // into the next.
            ASSERT_TRUE(DecodeWord(words[i], charset, bytes));
            EXPECT_EQ(charset, c.charset->name);
            EXPECT_TRUE(SplitsNoCharacter(*c.charset, bytes));
            joined += bytes;
        }
        // Joining the pieces must give back every byte, with nothing lost or added where the words
        // meet.
        EXPECT_EQ(joined, c.text);
    }
}

}  // namespace
}  // namespace quor
