// The Content-Type of attachments: the media type by the file name's
// extension (the system's table, then the built-in one), with the charset of
// a text file's bytes (TextCharsetDetectorTest).
#include "message/MediaType.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HeaderTestSupport.h"
#include "support/ScopedSystemCall.h"
#include "support/TestText.h"

namespace quor {
namespace {

using test::ScopedSystemCall;
using test::T;

// A system table that knows a few extensions, some of them unlike the
// built-in table, and some with answers no header may carry.
bool FakeTable(const char* extension, char* type, sys::Dword size) {
    const struct {
        const char* extension;
        const char* type;
    } table[] = {
        {"pdf", "application/x-system-pdf"}, {"txt", "Text/Plain"},
        {"eml", "message/rfc822"},           {"mix", "multipart/mixed"},
        {"bad", "text/plain\r\nX-Evil: 1"},  {"nosub", "application"},
        {"quote", "application/\"x\""},      {"own", "application/x-own"},
    };
    for (const auto& entry : table) {
        if (std::strcmp(entry.extension, extension) != 0) continue;
        if (std::strlen(entry.type) + 1 > size) return false;
        std::strcpy(type, entry.type);
        return true;
    }
    return false;
}

bool NoTable(const char*, char*, sys::Dword) { return false; }

TEST(MediaTypeTest, MediaTypeOfTakesTheSystemsTableThenTheBuiltInOne) {
    ScopedSystemCall table(&sys::SystemCallTable::LookupContentType, &FakeTable);
    const struct {
        const char* title;
        const char* type;
    } cases[] = {
        {"report.pdf", "application/x-system-pdf"},  // the system's answer wins
        {"own.own", "application/x-own"},            // one the built-in table lacks
        {"notes.txt", "text/plain"},                 // lower-cased
        {"photo.JPG", "image/jpeg"},                 // the built-in table, any case
        {"Sheet.XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"page.Html", "text/html"},
        {"archive.tar.gz", "application/gzip"},     // the last extension
        {"mail.eml", "application/octet-stream"},   // Base64 may not carry message/*
        {"parts.mix", "application/octet-stream"},  // nor multipart/*
        {"x.bad", "application/octet-stream"},      // no line break reaches the header
        {"x.nosub", "application/octet-stream"},
        {"x.quote", "application/octet-stream"},
        {"data.unknownext", "application/octet-stream"},
        {"README", "application/octet-stream"},  // no extension
        {".txt", "application/octet-stream"},    // a leading dot is none
        {"name.", "application/octet-stream"},
        {"notes.from the meeting", "application/octet-stream"},
        {"x.t\xC3\xA9xt", "application/octet-stream"},
        {"x.averyveryverylongextension", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(MediaTypeOf(T(c.title)), c.type);
    }
}

TEST(MediaTypeTest, MediaTypeOfWithoutASystemTableKnowsTheCommonTypes) {
    ScopedSystemCall table(&sys::SystemCallTable::LookupContentType, &NoTable);
    const struct {
        const char* title;
        const char* type;
    } cases[] = {
        {"a.txt", "text/plain"},
        {"a.csv", "text/csv"},
        {"a.htm", "text/html"},
        {"a.pdf", "application/pdf"},
        {"a.png", "image/png"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.zip", "application/zip"},
        {"a.json", "application/json"},
        {"a.xml", "application/xml"},
        {"a.doc", "application/msword"},
        {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"a.xls", "application/vnd.ms-excel"},
        {"a.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(MediaTypeOf(T(c.title)), c.type);
    }
}

// The default table: /etc/mime.types on Linux (media-types is among the
// packages), the registry on Windows; either way the common types.
TEST(MediaTypeTest, MediaTypeOfThroughTheSystemsOwnTable) {
    EXPECT_EQ(MediaTypeOf(T("a.pdf")), "application/pdf");
    EXPECT_EQ(MediaTypeOf(T("a.TXT")), "text/plain");
    EXPECT_EQ(MediaTypeOf(T("a.png")), "image/png");
}

unsigned Utf8CodePage() { return 65001; }

TEST(MediaTypeTest, AttachmentContentTypeAddsTheCharsetToTextTypesOnly) {
    ScopedSystemCall table(&sys::SystemCallTable::LookupContentType, &NoTable);
    ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Utf8CodePage);
    EXPECT_EQ(AttachmentContentType(T("a.txt"), "abc"), "text/plain; charset=us-ascii");
    EXPECT_EQ(AttachmentContentType(T("a.csv"), "\xC3\xA9"), "text/csv; charset=utf-8");
    EXPECT_EQ(AttachmentContentType(T("a.html"), "\xE9"), "text/html; charset=unknown-8bit");
    EXPECT_EQ(AttachmentContentType(T("a.json"), "\xC3\xA9"), "application/json");
    EXPECT_EQ(AttachmentContentType(T("a.pdf"), "%PDF"), "application/pdf");
    EXPECT_EQ(AttachmentContentType(T("a"), "abc"), "application/octet-stream");
}

}  // namespace
}  // namespace quor
