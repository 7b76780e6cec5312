// The attachment record: loading and encoding a file, its title, files that
// report no size, and copies that load the file again.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MessageTestSupport.h"
#include "alloc/FailingAllocation.h"
#include "message/Base64.h"
#include "message/CSMTPAttachment.h"
#include "message/CSMTPMessage.h"
#include "message/MediaType.h"
#include "support/RedirectedOpen.h"
#include "support/ReferenceBase64.h"

namespace quor::test {
namespace {

Entry OpenFailed(const std::string& path) {
    // A missing file is error 2 both for Win32 and for errno.
    return {kError, kAttach + "Failed to open file ('" + path + "').  CreateFile returned (2)."};
}

TEST(CSMTPAttachmentTest, AttachLoadsAndEncodesAFile) {
    ScratchDir dir;
    const std::string path = dir.Write("hello.txt", "hello");
    EventLogCapture log;
    CSMTPAttachment a;
    EXPECT_FALSE(a.HasContent());
    ASSERT_TRUE(a.Attach(T(path)));
    EXPECT_EQ(Utf8(a.Title), "hello.txt");
    EXPECT_EQ(Utf8(a.FileName), path);
    EXPECT_EQ(EncodedOf(a), "aGVsbG8=\r\n");
    EXPECT_EQ(a.EncodedLength(), 10);
    EXPECT_EQ(a.ContentSize(), 5u);
    EXPECT_TRUE(Entries(log).empty());

    // Loading another file replaces everything.
    const std::string other = dir.Write("bin", std::string("\0\xFF\x10", 3));
    ASSERT_TRUE(a.Attach(T(other)));
    EXPECT_EQ(Utf8(a.Title), "bin");
    EXPECT_EQ(EncodedOf(a), "AP8Q\r\n");
}

TEST(CSMTPAttachmentTest, AttachEmptyPathChangesNothing) {
    ScratchDir dir;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(dir.Write("x.txt", "x"))));
    EventLogCapture log;
    EXPECT_FALSE(a.Attach(tstring()));
    EXPECT_EQ(Utf8(a.Title), "x.txt");
    EXPECT_EQ(EncodedOf(a), "eA==\r\n");
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{{kError, kAttach + "file name parameter is empty."}}));
}

TEST(CSMTPAttachmentTest, AttachMissingFileKeepsTitleAndPathButNotTheText) {
    ScratchDir dir;
    const std::string path = dir.Write("report.txt", "data");
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path)));
    const std::string missing = dir.PathOf("missing.txt");
    EventLogCapture log;
    EXPECT_FALSE(a.Attach(T(missing)));
    EXPECT_EQ(Utf8(a.Title), "report.txt");
    EXPECT_EQ(Utf8(a.FileName), path);
    EXPECT_FALSE(a.HasContent());
    EXPECT_EQ(a.EncodedLength(), 0);
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(missing)}));
}

TEST(CSMTPAttachmentTest, AttachEmptyFileAttachesWithEmptyText) {
    ScratchDir dir;
    const std::string path = dir.Write("empty.dat", "");
    EventLogCapture log;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path)));
    EXPECT_EQ(Utf8(a.Title), "empty.dat");
    ASSERT_TRUE(a.HasContent());
    EXPECT_TRUE(a.HasContent());
    EXPECT_EQ(EncodedOf(a), "");
    EXPECT_EQ(a.EncodedLength(), 0);
    // The mail goes all the same: a warning, never an error.
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{{kWarning,
                                   "CSMTPAttachment::EncodeBase64: One or both buffer sizes "
                                   "are <= 0 (in = 0, out = 3)."}}));
}

// ---------------------------------------------------------------------------
// Titles from any path: CreateFile is pointed at one real file whatever the
// name, so that Windows paths can be tried on every platform.

TEST(CSMTPAttachmentTest, AttachTitleIsTheLastPathComponent) {
    ScratchDir dir;
    RedirectedOpen open(T(dir.Write("real", "abc")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\data\\report.txt", "report.txt"},
        {"c:report.txt", "report.txt"},
        {"report.txt", "report.txt"},
        {"README", "README"},
        {"/home/ann/report.tar.gz", "report.tar.gz"},
        {"./.profile", ".profile"},
        {"dir/sub\\name.x", "name.x"},
        {"dir\\sub/name.y", "name.y"},
        {"\\\\server\\share\\file.bin", "file.bin"},
        {"C:\\D\xC3\xA4ten\\Bericht \xC3\xBC.txt", "Bericht \xC3\xBC.txt"},
        {"1:x.txt", "1:x.txt"},  // a digit is no drive letter
        {"C:\\data\\", ""},
    };
    for (const auto& [path, title] : cases) {
        CSMTPAttachment a;
        ASSERT_TRUE(a.Attach(T(path))) << path;
        EXPECT_EQ(Utf8(a.Title), title) << path;
        EXPECT_EQ(Utf8(a.FileName), path);
        EXPECT_EQ(EncodedOf(a), "YWJj\r\n");
    }
}

TEST(CSMTPAttachmentTest, AttachHeaderTitleIsOneLine) {
    CSMTPAttachment a;
    a.Title = T("a\r\nContent-Type: text/html\n\nb.txt");
    EXPECT_EQ(Utf8(a.HeaderTitle()), "a Content-Type: text/html b.txt");
    EXPECT_EQ(Utf8(a.Title), "a\r\nContent-Type: text/html\n\nb.txt");
}

TEST(CSMTPAttachmentTest, AttachPipesAndDevicesAreRefusedAtOnce) {
    ScratchDir dir;
#if defined(_WIN32)
    const std::vector<std::string> paths = {"NUL"};
#else
    const std::string fifo = dir.PathOf("fifo");  // no writer: a blocking open would wait for ever
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> paths = {fifo, "/dev/null"};
#endif
    for (const std::string& path : paths) {
        EventLogCapture log;
        CSMTPAttachment a;
        EXPECT_FALSE(a.Attach(T(path)));
        EXPECT_EQ(
            Entries(log),
            (std::vector<Entry>{{kError, kAttach + "Failed to open file ('" + path +
                                             "').  CreateFile returned (" +
                                             std::to_string(sys::kErrorNotADiskFile) + ")."}}));
    }
}

// ---------------------------------------------------------------------------
// Files that report a size of 0 and hold bytes all the same (procfs, sysfs).

// Reads that give at most 1000 bytes at a time, as a pseudo-file may.
bool DribblingRead(sys::Handle file, void* buffer, sys::Dword count, sys::Dword* read,
                   void* overlapped) {
    return sys::DefaultSystemCalls().ReadFile(file, buffer, std::min<sys::Dword>(count, 1000), read,
                                              overlapped);
}

// The bytes of an attachment's Base64 lines.
std::string DecodedOf(const CSMTPAttachment& a) {
    std::string text = EncodedOf(a), bytes;
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
        text.end());
    EXPECT_TRUE(DecodeBase64(text, bytes)) << text.substr(0, 80);
    return bytes;
}

TEST(CSMTPAttachmentTest, AttachUnsizedAFileThatReportsNoSizeIsReadToItsEnd) {
    ScratchDir dir;
    ScopedSystemCall size(&sys::SystemCallTable::GetFileSize, &NoFileSize);
    for (const size_t length : {1, 57, 65535, 65536, 65537, 300001}) {
        for (const bool dribble : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (dribble ? " in reads of 1000" : ""));
            std::string content(length, '\0');
            for (size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 7 % 251);
            const std::string path = dir.Write("unsized.bin", content);
            std::optional<
                ScopedSystemCall<bool(sys::Handle, void*, sys::Dword, sys::Dword*, void*)>>
                read;
            if (dribble) read.emplace(&sys::SystemCallTable::ReadFile, &DribblingRead);
            EventLogCapture log;
            CSMTPAttachment a;
            ASSERT_TRUE(a.Attach(T(path)));
            EXPECT_EQ(DecodedOf(a), content);
            EXPECT_EQ(a.EncodedLength(), static_cast<int>(EncodedOf(a).size()));
            EXPECT_TRUE(Entries(log).empty());
        }
    }
}

#if defined(__linux__)
// A real one: its size says 0, its text is the process's status.
TEST(CSMTPAttachmentTest, AttachUnsizedProcSelfStatusArrivesWhole) {
    EventLogCapture log;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T("/proc/self/status")));
    const std::string text = DecodedOf(a);
    EXPECT_EQ(text.rfind("Name:\t", 0), 0u) << text;
    EXPECT_NE(text.find("\nPid:\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\nnonvoluntary_ctxt_switches:\t"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(Utf8(a.Title), "status");
    EXPECT_TRUE(Entries(log).empty());
}
#endif

// A text file is read in blocks: its charset is that of all its bytes, a
// UTF-8 sequence cut by a block's end and a byte that spoils it anywhere
// included, as TextCharsetOf says of the whole file.
TEST(CSMTPAttachmentTest, AttachContentTypeOfALargeTextFileIsThatOfAllItsBytes) {
    const size_t block = CSMTPAttachment::kReadBlock;
    const std::string ascii(block - 1, 'a');
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"ASCII over blocks", std::string(2 * block + 3, 'a')},
        {"a sequence across the first block's end", ascii + "\xC3\xBC" + ascii},
        {"a four-byte sequence across it", std::string(block - 2, 'a') + "\xF0\x9F\x98\x80"
                                                                         "b"},
        {"a spoilt byte in the last block", ascii + "\xC3\xBC" + ascii + "\xFF"},
        {"a sequence the file ends inside", ascii + "a\xE2\x82"},
        {"a byte order mark", "\xFF\xFE" + std::string(block, 'a')},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPAttachment a;
        ASSERT_TRUE(a.Attach(T(dir.Write("big.txt", c.content))));
        EXPECT_EQ(a.ContentType(), AttachmentContentType(T("big.txt"), c.content));
    }
}

// ---------------------------------------------------------------------------
// Copies load the file again.

// The type comes from the bytes each load reads (before their Base64 text
// takes their place), and goes with the record as its text does.
TEST(CSMTPAttachmentTest, AttachContentTypeIsTakenFromTheBytesOfEachLoad) {
    ScratchDir dir;
    const std::string path = dir.Write("notes.TXT", "plain");
    CSMTPAttachment a;
    EXPECT_EQ(a.ContentType(), "application/octet-stream");
    ASSERT_TRUE(a.Attach(T(path)));
    EXPECT_EQ(a.ContentType(), "text/plain; charset=us-ascii");

    dir.Write("notes.TXT",
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    const CSMTPAttachment copy = a;  // loads again, and looks again
    EXPECT_EQ(copy.ContentType(), "text/plain; charset=utf-8");
    EXPECT_EQ(a.ContentType(), "text/plain; charset=us-ascii");
    CSMTPAttachment moved(std::move(a));
    EXPECT_EQ(moved.ContentType(), "text/plain; charset=us-ascii");
    EXPECT_EQ(a.ContentType(), "application/octet-stream");  // NOLINT(bugprone-use-after-move)

    ASSERT_TRUE(moved.Attach(T(dir.Write("scan.pdf", "%PDF-1.4 \xC3"))));
    EXPECT_EQ(moved.ContentType(), "application/pdf");
    EventLogCapture log;
    EXPECT_FALSE(moved.Attach(T(dir.PathOf("missing.txt"))));
    EXPECT_EQ(moved.ContentType(), "application/octet-stream");
}

TEST(CSMTPAttachmentTest, AttachmentCopyReloadsFromDisk) {
    ScratchDir dir;
    const std::string path = dir.Write("doc.txt", "one");
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path)));

    dir.Write("doc.txt", "two");
    const CSMTPAttachment changed = a;
    EXPECT_EQ(EncodedOf(changed), "dHdv\r\n");
    EXPECT_EQ(Utf8(changed.Title), "doc.txt");
    // The source holds what it read: its file is not the one it attached.
    EXPECT_EQ(EncodedOf(a), "<failed>");

    dir.Remove("doc.txt");
    EventLogCapture log;
    const CSMTPAttachment gone = a;
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(path)}));
    EXPECT_FALSE(gone.HasContent());
    EXPECT_TRUE(gone.Title.empty());
    EXPECT_TRUE(gone.FileName.empty());
    EXPECT_EQ(Utf8(a.FileName), path);  // the source is untouched
}

TEST(CSMTPAttachmentTest, AttachmentCopyEmptyFileReportsAgainOnEveryCopy) {
    ScratchDir dir;
    CSMTPAttachment a;
    EventLogCapture log;
    ASSERT_TRUE(a.Attach(T(dir.Write("empty", ""))));
    const CSMTPAttachment copy = a;
    EXPECT_EQ(copy.EncodedLength(), 0);
    EXPECT_EQ(Entries(log).size(), 2u);
}

TEST(CSMTPAttachmentTest, AttachmentCopyAssignment) {
    ScratchDir dir;
    CSMTPAttachment first, second;
    ASSERT_TRUE(first.Attach(T(dir.Write("first.txt", "1"))));
    ASSERT_TRUE(second.Attach(T(dir.Write("second.txt", "22"))));

    CSMTPAttachment target;
    ASSERT_TRUE(target.Attach(T(dir.PathOf("first.txt"))));
    target = second;
    EXPECT_EQ(Utf8(target.Title), "second.txt");
    EXPECT_EQ(EncodedOf(target), "MjI=\r\n");

    // From a record that never loaded, a temporary too: the text goes,
    // title and path stay.
    target = CSMTPAttachment();
    EXPECT_FALSE(target.HasContent());
    EXPECT_EQ(Utf8(target.Title), "second.txt");
    ASSERT_TRUE(target.Attach(T(dir.PathOf("first.txt"))));
    const CSMTPAttachment empty;
    target = empty;
    EXPECT_FALSE(target.HasContent());
    EXPECT_EQ(Utf8(target.Title), "first.txt");

    // From a record whose file has gone: reported, and the text goes.
    ASSERT_TRUE(target.Attach(T(dir.PathOf("first.txt"))));
    dir.Remove("second.txt");
    EventLogCapture log;
    target = second;
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(dir.PathOf("second.txt"))}));
    EXPECT_FALSE(target.HasContent());
    EXPECT_EQ(Utf8(target.Title), "first.txt");

    // Self-assignment does not reload (and so does not report).
    log.Clear();
    const CSMTPAttachment& same = second;
    second = same;
    EXPECT_TRUE(second.HasContent());
    EXPECT_EQ(second.ContentSize(), 2u);
    EXPECT_TRUE(Entries(log).empty());
}

TEST(CSMTPAttachmentTest, AttachmentCopyMessageTakesAReloadedCopyAndKeepsItWhileGrowing) {
    ScratchDir dir;
    CSMTPAttachment a, b;
    ASSERT_TRUE(a.Attach(T(dir.Write("a.txt", "aaa"))));
    ASSERT_TRUE(b.Attach(T(dir.Write("b.txt", "bbb"))));
    CSMTPMessage message;
    dir.Write("a.txt", "AAA");
    EXPECT_EQ(message.AddAttachment(a), 1);
    EXPECT_EQ(EncodedOf(message.Attachments[0]), "QUFB\r\n");  // read again from disk

    // Adding more must not load the earlier ones again.
    EventLogCapture log;
    ScopedSystemCall<sys::Handle(const tchar*, sys::Dword, sys::Dword, void*, sys::Dword,
                                 sys::Dword, sys::Handle)>
        countOpens(&sys::SystemCallTable::CreateFile,
                   [](const tchar* name, sys::Dword access, sys::Dword share, void* security,
                      sys::Dword creation, sys::Dword flags, sys::Handle model) {
                       if (Utf8(name).ends_with("a.txt")) ADD_FAILURE() << "a.txt opened again";
                       return sys::DefaultSystemCalls().CreateFile(name, access, share, security,
                                                                   creation, flags, model);
                   });
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(message.AddAttachment(b), i);
    EXPECT_TRUE(Entries(log).empty());
    EXPECT_EQ(message.Attachments[0].ContentSize(), 3u);
    EXPECT_EQ(EncodedOf(message.Attachments[8]), "YmJi\r\n");
}

TEST(CSMTPAttachmentTest, AttachmentCopyMessageCopyOfAVanishedFileIsReported) {
    ScratchDir dir;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(dir.Write("gone.txt", "x"))));
    dir.Remove("gone.txt");
    EventLogCapture log;
    CSMTPMessage message;
    EXPECT_EQ(message.AddAttachment(a), 1);
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(dir.PathOf("gone.txt"))}));
    EXPECT_FALSE(message.Attachments[0].HasContent());
}

// The message's AddAttachment for a given-up record: the same refusal of an
// untitled record; the record is taken as it is, without a read, and what it
// read is what the data phase must find.
TEST(CSMTPAttachmentTest, AttachmentCopyMessageTakesAGivenUpRecordWithoutARead) {
    ScratchDir dir;
    CSMTPMessage message;
    EventLogCapture log;
    EXPECT_EQ(message.AddAttachment(CSMTPAttachment()), -1);
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{
                  {kError, "CSMTPMessage::AddAttachment: Attachment file name is empty."}}));
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(dir.Write("a.txt", "aaa"))));
    EXPECT_EQ(message.AddAttachment(std::move(a)), 1);
    EXPECT_FALSE(a.HasContent());
    EXPECT_EQ(EncodedOf(message.Attachments[0]), "YWFh\r\n");
    dir.Write("a.txt", "AAA");
    EXPECT_EQ(EncodedOf(message.Attachments[0]), "<failed>");  // changed since it was attached
}

}  // namespace
}  // namespace quor::test
