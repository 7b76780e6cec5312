// The attachment's Base64 entry points, EncodeBase64 and GetBase64BufferSize:
// the layout of the text, its lengths, and the arguments refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "message/Base64.h"
#include "message/CSMTPAttachment.h"
#include "support/ReferenceBase64.h"

namespace quor::test {
namespace {

std::string Repeat(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// The expected texts are spelled out or built from repeats, not worked out by a second encoder, so
// they pin the alphabet, the padding and the breaks. 57 bytes make 76 characters, a full line: a
// CR LF follows each full line, and the text then ends with one more. So the 114 bytes of
// Repeat("foo", 38) give two lines of 19 * 4 characters and an empty third.
TEST(CSMTPAttachmentBase64Test, EncodeBase64ExactLayout) {
    // std::string(1, '\0') carries its length, where a plain "\0" literal would turn into an empty
    // string. The high bytes reach the end of the alphabet: FB EF BE splits into four groups of
    // 62, each '+', and FF FF into 63, 63 and 60, which is "//8=".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"f", "Zg==\r\n"},
        {"fo", "Zm8=\r\n"},
        {"foo", "Zm9v\r\n"},
        {"foob", "Zm9vYg==\r\n"},
        {"fooba", "Zm9vYmE=\r\n"},
        {"foobar", "Zm9vYmFy\r\n"},
        {std::string(1, '\0'), "AA==\r\n"},
        {"\xFF\xFF", "//8=\r\n"},
        {"\xFB\xEF\xBE", "++++\r\n"},
        // 57 bytes: one full line, then the final CR LF on a line of its own.
        {std::string(57, '\0'), std::string(76, 'A') + "\r\n\r\n"},
        // 58 bytes: the full line, then four characters ending in "==".
        {std::string(58, '\xFF'), std::string(76, '/') + "\r\n/w==\r\n"},
        {std::string(56, '\xFF'), std::string(74, '/') + "8=\r\n"},  // a last line of 76
        {Repeat("foo", 38), Repeat("Zm9v", 19) + "\r\n" + Repeat("Zm9v", 19) + "\r\n\r\n"},  // 114
        {Repeat("foo", 38) + "fo",
         Repeat("Zm9v", 19) + "\r\n" + Repeat("Zm9v", 19) + "\r\nZm8=\r\n"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Encode(in), out) << in.size() << " bytes";
    }
}

// These lengths leave out the terminating zero. 57 bytes give 76 + 2 + 2 = 80 characters, 58 give
// 76 + 2 + 4 + 2 = 84, and 114 give 2 * 78 + 2 = 158.
TEST(CSMTPAttachmentBase64Test, EncodeBase64LengthsOfTheSpecialSizes) {
    EXPECT_EQ(Encode("a").size(), 6u);
    EXPECT_EQ(Encode("ab").size(), 6u);
    EXPECT_EQ(Encode("abc").size(), 6u);
    EXPECT_EQ(Encode(std::string(57, 'x')).size(), 80u);
    EXPECT_EQ(Encode(std::string(58, 'x')).size(), 84u);
    EXPECT_EQ(Encode(std::string(114, 'x')).size(), 158u);
}

// Splits the text into its CR LF terminated lines; fails the test on a
// character after the last CR LF or on a bare CR or LF.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        // ADD_FAILURE does not leave the function, so the break is needed: npos + 2 wraps to 1,
        // and the scan would start over near the front of the text.
        if (end == std::string::npos) {
            ADD_FAILURE() << "text does not end with CR LF";
            break;
        }
        // An empty line is kept as an empty string, which the check for inputs of whole lines
        // depends on.
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST(CSMTPAttachmentBase64Test, EncodeBase64RandomInputsRoundTripInLinesOf76) {
    // A fixed seed, so that a failing size and its bytes come back on the next run.
    std::mt19937 random(4711);
    // The fixed sizes sit on and around the ends of 3-byte groups and 57-byte lines, with a few
    // large ones for texts of many lines.
    std::vector<size_t> sizes = {1,         2,
                                 3,         4,
                                 5,         6,
                                 7,         55,
                                 56,        57,
                                 58,        59,
                                 113,       114,
                                 115,       171,
                                 57 * 1000, 57 * 1000 + 1,
                                 1 << 20,   (1 << 20) + 2,
                                 3 << 20};
    // The 1 + keeps size 0 out, since empty input is refused and has no text to check.
    for (int i = 0; i < 60; ++i) sizes.push_back(1 + random() % 5000);
    for (size_t size : sizes) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        const std::vector<std::string> lines = Lines(Encode(bytes));
        // Must stop the test here: lines.back() below is undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        std::string joined;
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool last = i + 1 == lines.size();
            if (!last)
                ASSERT_EQ(lines[i].size(), 76u) << "line " << i;
            else
                ASSERT_LE(lines[i].size(), 76u);
            joined += lines[i];
        }
        // An input of whole lines ends with an empty line.
        EXPECT_EQ(lines.back().empty(), size % 57 == 0);
        // Division rounds down and the last line counts even when empty: 56 bytes give 1 line, 57
        // give 2, 171 give 4.
        EXPECT_EQ(lines.size(), size / 57 + 1);
        std::string decoded;
        ASSERT_TRUE(DecodeBase64(joined, decoded));
        ASSERT_EQ(decoded, bytes);
    }
}

// The size covers the text and its terminating zero, so 57 bytes need 80 + 1. An input of 0 still
// counts the final CR LF and the zero, hence 3. The largest accepted input is a multiple of 3; one
// more byte opens a new group of four characters and passes INT_MAX, which is answered with -1, as
// negative inputs are.
TEST(CSMTPAttachmentBase64Test, GetBase64BufferSizeValues) {
    const std::vector<std::pair<int, int>> cases = {
        {0, 3},           {1, 7},
        {2, 7},           {3, 7},
        {4, 11},          {56, 81},
        {57, 81},         {58, 85},
        {114, 159},       {1569314970, 2147483646},  // the largest input whose size fits
        {1569314971, -1}, {INT_MAX, -1},
        {-1, -1},         {INT_MIN, -1},
    };
    for (const auto& [in, size] : cases)
        EXPECT_EQ(CSMTPAttachment::GetBase64BufferSize(in), size) << in;
}

// A null pointer is refused silently, while a bad size writes one error entry. Sizes of zero or
// less are reported before the space is compared.
TEST(CSMTPAttachmentBase64Test, EncodeBase64RefusedArguments) {
    const unsigned char in[3] = {'a', 'b', 'c'};
    struct Case {
        const unsigned char* in;
        int inLength;
        // Whether a real buffer is passed; false passes null.
        bool out;
        int outLength;
        std::vector<Entry> entries;
    };
    const std::string sizes = "CSMTPAttachment::EncodeBase64: One or both buffer sizes are <= 0 ";
    const std::string small = "CSMTPAttachment::EncodeBase64: Out buffer sizes is too small ";
    // With INT_MAX the input array still holds 3 bytes, so the refusal has to come before any
    // read. The needed size in that entry exceeds an int, although GetBase64BufferSize answers -1
    // for the same input.
    const std::vector<Case> cases = {
        {nullptr, 3, true, 7, {}},
        {in, 3, false, 7, {}},
        {in, 0, true, 3, {{kError, sizes + "(in = 0, out = 3)."}}},
        {in, -4, true, 7, {{kError, sizes + "(in = -4, out = 7)."}}},
        {in, 3, true, 0, {{kError, sizes + "(in = 3, out = 0)."}}},
        {in, 3, true, 6, {{kError, small + "(out = 6, needed = 7)."}}},
        {in, INT_MAX, true, 7, {{kError, small + "(out = 7, needed = 2938661838)."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inLength) + " in, " + std::to_string(c.outLength) + " out");
        EventLogCapture log;
        // One byte longer than the largest length passed, so that a write just past the stated end
        // shows as well.
        char out[8];
        std::fill(std::begin(out), std::end(out), '#');
        // An arbitrary mark: a refusal must leave the caller's length as it was, not set it to 0.
        int length = 99;
        EXPECT_FALSE(CSMTPAttachment::EncodeBase64(c.in, c.inLength, c.out ? out : nullptr,
                                                   c.outLength, &length));
        EXPECT_EQ(length, 99);
        EXPECT_EQ(std::string(out, sizeof out), std::string(8, '#')) << "nothing written";
        EXPECT_EQ(Entries(log), c.entries);
    }
}

// 80 bytes would hold the text of 57 bytes but not its terminating zero, so the call must refuse
// and not hand back an unterminated text.
TEST(CSMTPAttachmentBase64Test, EncodeBase64OneByteShortIsTooSmall) {
    const std::string bytes(57, 'q');
    const int size = CSMTPAttachment::GetBase64BufferSize(57);
    // The buffer has its full size and only the length passed is one short, so a stray write stays
    // in bounds and is seen by the comparison.
    std::string out(static_cast<size_t>(size), '#');
    EventLogCapture log;
    int length = 0;
    EXPECT_FALSE(CSMTPAttachment::EncodeBase64(reinterpret_cast<const unsigned char*>(bytes.data()),
                                               57, out.data(), size - 1, &length));
    EXPECT_EQ(out, std::string(static_cast<size_t>(size), '#'));
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{{kError,
                                   "CSMTPAttachment::EncodeBase64: Out buffer sizes is too "
                                   "small (out = 80, needed = 81)."}}));
}

}  // namespace
}  // namespace quor::test
