// The charset of a text file's bytes, however they arrive in pieces.
#include "message/TextCharsetDetector.h"

#include <gtest/gtest.h>

#include <string>

#include "message/MediaType.h"
#include "support/ScopedSystemCall.h"

namespace quor {
namespace {

using test::ScopedSystemCall;

// Code pages the tests report through GetACP. They matter only for bytes that are neither ASCII,
// valid UTF-8 nor marked by a byte order mark.
unsigned Windows1252() { return 1252; }
unsigned Utf8CodePage() { return 65001; }

const struct {
    const char* name;
    // A std::string, not a char pointer, because the UTF-16 rows contain NUL bytes and need their
    // explicit length of 6.
    std::string bytes;
    const char* onWindows1252;
    // Differs from the column before only where the bytes are not valid UTF-8: a UTF-8 code page
    // cannot name them, so "caf\xE9" gives unknown-8bit instead of windows-1252.
    const char* onUtf8;
} kCases[] = {
    {"empty", "", "us-ascii", "us-ascii"},
    {"ASCII", "plain text\r\n\t~", "us-ascii", "us-ascii"},
    {"UTF-8",
     "Gr\xC3\xBC\xC3\x9F"
     "e \xE6\x97\xA5 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
     "utf-8", "utf-8"},
    {"UTF-8 with BOM", "\xEF\xBB\xBFhi", "utf-8", "utf-8"},
    {"UTF-16 LE", std::string("\xFF\xFEh\0i\0", 6), "utf-16", "utf-16"},
    {"UTF-16 BE", std::string("\xFE\xFF\0h\0i", 6), "utf-16", "utf-16"},
    {"Latin-1", "caf\xE9 cr\xE8me", "windows-1252", "unknown-8bit"},
    {"cut at the end", "ok \xC3", "windows-1252", "unknown-8bit"},
    {"cut inside", "\xE6\x97 x", "windows-1252", "unknown-8bit"},
    {"lone continuation", "a\x80", "windows-1252", "unknown-8bit"},
    {"overlong 2", "\xC0\xAF", "windows-1252", "unknown-8bit"},
    {"overlong 3", "\xE0\x80\xAF", "windows-1252", "unknown-8bit"},
    {"overlong 4", "\xF0\x80\x80\xAF", "windows-1252", "unknown-8bit"},
    {"surrogate", "\xED\xA0\x80", "windows-1252", "unknown-8bit"},
    {"past U+10FFFF", "\xF4\x90\x80\x80", "windows-1252", "unknown-8bit"},
    {"F5", "\xF5\x80\x80\x80", "windows-1252", "unknown-8bit"},
};

TEST(TextCharsetDetectorTest, CharsetNamesWhatTheBytesAreIn) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block ends this override before the next one replaces the same table
            // entry.
            ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Windows1252);
            EXPECT_EQ(TextCharsetOf(c.bytes), c.onWindows1252);
        }
        ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Utf8CodePage);
        EXPECT_EQ(TextCharsetOf(c.bytes), c.onUtf8);
    }
}

// A file is read in blocks; a character or the byte order mark can be cut
// at any block's end.
TEST(TextCharsetDetectorTest, CharsetIsTheSameHoweverTheBytesAreSplit) {
    ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Windows1252);
    for (const auto& c : kCases) {
        // Both ends are included, so one piece may be empty. The five bytes of "UTF-8 with BOM"
        // get six splits, and those at 1 and 2 cut the mark.
        for (size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(split));
            TextCharsetDetector two;
            two.Add(c.bytes.data(), split);
            two.Add(c.bytes.data() + split, c.bytes.size() - split);
            // A sequence still open, as after "ok \xC3", can be judged only here, since another
            // Add might have completed it.
            EXPECT_EQ(two.Charset(), c.onWindows1252);
        }
        // Single bytes spread a four-byte character over four calls, which two pieces cannot do.
        TextCharsetDetector single;
        for (char byte : c.bytes) single.Add(&byte, 1);
        EXPECT_EQ(single.Charset(), c.onWindows1252) << c.name;
    }
}

TEST(TextCharsetDetectorTest, ContentTypeValueNamesTheCharsetOfTextTypesOnly) {
    ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Utf8CodePage);
    TextCharsetDetector text;
    text.Add("\xC3\xA9", 2);
    EXPECT_EQ(ContentTypeValue("text/csv", text), "text/csv; charset=utf-8");
    // The same detector as above, so the media type alone drops the charset.
    EXPECT_EQ(ContentTypeValue("application/json", text), "application/json");
    // A detector given no bytes answers us-ascii, like the "empty" row.
    EXPECT_EQ(ContentTypeValue("text/plain", TextCharsetDetector()),
              "text/plain; charset=us-ascii");
}

}  // namespace
}  // namespace quor
