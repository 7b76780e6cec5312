/*
 * Checks how an attachment turns a file into Base64 text and what remains of the record when a
 * step of the load fails. The files are real ones in a scratch directory; faults are brought about
 * by swapping single entries of the system-call table for functions steered by the g_ variables,
 * which have to be set before the load. A load opens the file, reads and encodes it, and closes it
 * also when a later step fails. The last tests cover copies, which read the file from disk again,
 * and records that hand their buffer on to such a reload.
 */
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
#include "support/RedirectedOpen.h"
#include "support/ReferenceBase64.h"

namespace quor::test {
namespace {

const std::string kAttach = "CSMTPAttachment::Attach: ";

// A record without text gives "<null>", which no real text can equal because '<' is not in the
// Base64 alphabet. Tests can thus tell it from the empty text of an empty file.
std::string EncodedOf(const CSMTPAttachment& a) {
    return a.EncodedText() ? std::string(a.EncodedText(), static_cast<size_t>(a.EncodedLength()))
                           : std::string("<null>");
}

Entry OpenFailed(const std::string& path) {
    // A missing file is error 2 both for Win32 and for errno.
    return {kError, kAttach + "Failed to open file ('" + path + "').  CreateFile returned (2)."};
}

TEST(Attach, LoadsAndEncodesAFile) {
    ScratchDir dir;
    const std::string path = dir.Write("hello.txt", "hello");
    EventLogCapture log;
    CSMTPAttachment a;
    EXPECT_EQ(a.EncodedText(), nullptr);
    ASSERT_TRUE(a.Attach(T(path)));
    EXPECT_EQ(Utf8(a.Title), "hello.txt");
    EXPECT_EQ(Utf8(a.FileName), path);
    EXPECT_EQ(EncodedOf(a), "aGVsbG8=\r\n");
    // Five bytes become 8 Base64 characters plus a line break, so the length is 10. The closing
    // null at index 10 is not counted.
    EXPECT_EQ(a.EncodedLength(), 10);
    EXPECT_EQ(a.EncodedText()[10], '\0');
    EXPECT_TRUE(Entries(log).empty());

    // Loading another file replaces everything.
    const std::string other = dir.Write("bin", std::string("\0\xFF\x10", 3));
    ASSERT_TRUE(a.Attach(T(other)));
    EXPECT_EQ(Utf8(a.Title), "bin");
    EXPECT_EQ(EncodedOf(a), "AP8Q\r\n");
}

// An empty path is turned down before the old contents are dropped, so the title and text of the
// earlier load survive.
TEST(Attach, EmptyPathChangesNothing) {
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

// A failed open costs the record its old text, but title and path still name the file loaded
// before. A title alone is therefore no sign that there is text.
TEST(Attach, MissingFileKeepsTitleAndPathButNotTheText) {
    ScratchDir dir;
    const std::string path = dir.Write("report.txt", "data");
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path)));
    const std::string missing = dir.PathOf("missing.txt");
    EventLogCapture log;
    EXPECT_FALSE(a.Attach(T(missing)));
    EXPECT_EQ(Utf8(a.Title), "report.txt");
    EXPECT_EQ(Utf8(a.FileName), path);
    EXPECT_EQ(a.EncodedText(), nullptr);
    EXPECT_EQ(a.EncodedLength(), 0);
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(missing)}));
}

// An empty file counts as attached: the text pointer is set and points at an empty string. The
// error entry comes from the encoder, which refuses 0 input bytes, and it does not fail the load.
TEST(Attach, EmptyFileAttachesWithEmptyText) {
    ScratchDir dir;
    const std::string path = dir.Write("empty.dat", "");
    EventLogCapture log;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path)));
    EXPECT_EQ(Utf8(a.Title), "empty.dat");
    ASSERT_NE(a.EncodedText(), nullptr);
    EXPECT_STREQ(a.EncodedText(), "");
    EXPECT_EQ(a.EncodedLength(), 0);
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{{kError,
                                   "CSMTPAttachment::EncodeBase64: One or both buffer sizes "
                                   "are <= 0 (in = 0, out = 3)."}}));
}

// ---------------------------------------------------------------------------
// Titles from any path: CreateFile is pointed at one real file whatever the
// name, so that Windows paths can be tried on every platform.

TEST(Attach, TitleIsTheLastPathComponent) {
    ScratchDir dir;
    RedirectedOpen open(T(dir.Write("real", "abc")));
    // The title starts after the last '/' or '\', whichever comes later, so mixed paths work too.
    // With neither, the colon of a drive letter separates: "c:report.txt" gives "report.txt",
    // while "1:x.txt" stays whole. A path that ends in a separator gives an empty title, and the
    // load still succeeds.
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

// A run of line breaks turns into one space, so "\r\n" and "\n\n" each give a single one. Left in,
// a break would let the title start a new header line. The Title field itself keeps its breaks, so
// code that writes headers has to use HeaderTitle.
TEST(Attach, HeaderTitleIsOneLine) {
    CSMTPAttachment a;
    a.Title = T("a\r\nContent-Type: text/html\n\nb.txt");
    EXPECT_EQ(Utf8(a.HeaderTitle()), "a Content-Type: text/html b.txt");
    EXPECT_EQ(Utf8(a.Title), "a\r\nContent-Type: text/html\n\nb.txt");
}

// ---------------------------------------------------------------------------
// Failures injected through the system-call table.

sys::Dword g_lastError;
// The two halves of the size the fake GetFileSize reports, high * 2^32 + low. AttachFaults does
// not reset them, so a test that installs the fake sets both before each load.
sys::Dword g_sizeLow;
sys::Dword g_sizeHigh;
bool g_closeFails;
int g_closes;

sys::Dword FakeLastError() { return g_lastError; }

sys::Dword FakeFileSize(sys::Handle, sys::Dword* high) {
    if (high) *high = g_sizeHigh;
    return g_sizeLow;
}

// The real handle is closed even when a failure is to be reported, so no handle stays open on the
// scratch file.
bool CountingClose(sys::Handle file) {
    ++g_closes;
    const bool closed = sys::DefaultSystemCalls().CloseHandle(file);
    return closed && !g_closeFails;
}

bool FailingRead(sys::Handle, void*, sys::Dword, sys::Dword* read, void*) {
    if (read) *read = 0;
    return false;
}

// Asks the real ReadFile for half: a request for 10 bytes brings 5 and still reports success.
bool HalfRead(sys::Handle file, void* buffer, sys::Dword count, sys::Dword* read,
              void* overlapped) {
    return sys::DefaultSystemCalls().ReadFile(file, buffer, count / 2, read, overlapped);
}

// Gives each test a ten-byte file and a CloseHandle that counts. The constructor resets the error
// code, the close switch and the counter, because they are globals and would carry over from the
// test before.
class AttachFaults : public ::testing::Test {
protected:
    AttachFaults() {
        g_lastError = 0;
        g_closeFails = false;
        g_closes = 0;
        path_ = dir_.Write("ten.bin", "0123456789");
    }
    // An Attach that fails: it closes the file once and keeps neither text
    // nor title. The entries it wrote.
    std::vector<Entry> FailedAttach() {
        // Reset here as well, so that the count holds for one load when a test calls this in a
        // loop.
        g_closes = 0;
        EventLogCapture log;
        CSMTPAttachment a;
        EXPECT_FALSE(a.Attach(T(path_)));
        EXPECT_EQ(g_closes, 1);
        EXPECT_EQ(a.EncodedText(), nullptr);
        EXPECT_TRUE(a.Title.empty());
        return Entries(log);
    }
    std::string path_;
    ScratchDir dir_;
    // The type is spelled out because template arguments cannot be deduced for a data member. As
    // the last member it is destroyed first, before the scratch directory.
    ScopedSystemCall<bool(sys::Handle)> close_{&sys::SystemCallTable::CloseHandle, &CountingClose};
};

// Only a buffer of 1 MiB or more is mapped ahead, once, whole; a buffer an
// earlier load lends is not mapped again.
TEST_F(AttachFaults, OnlyLargeBuffersArePrefaulted) {
    // The hook is a lambda without captures, so the sizes go to a static vector, which has to be
    // cleared because it outlives a single run of the test.
    static std::vector<size_t> s_sizes;
    s_sizes.clear();
    ScopedSystemCall prefault(&sys::SystemCallTable::PrefaultBuffer,
                              [](void*, size_t size) { s_sizes.push_back(size); });
    CSMTPAttachment small;
    ASSERT_TRUE(small.Attach(T(path_)));
    EXPECT_TRUE(s_sizes.empty());
    const size_t size = 1u << 20;
    CSMTPAttachment large;
    ASSERT_TRUE(large.Attach(T(dir_.Write("large.bin", std::string(size, 'x')))));
    EXPECT_EQ(s_sizes, std::vector<size_t>{static_cast<size_t>(Base64BufferSize(size))});
    const CSMTPAttachment reloaded = CSMTPAttachment::Reload(std::move(large));
    EXPECT_EQ(s_sizes.size(), 1u);
    EXPECT_EQ(reloaded.EncodedLength(), static_cast<int>(Base64BufferSize(size)) - 1);
}

// kInvalidFileSize is ambiguous: it marks an error but is also a possible low half of a real size,
// and GetLastError decides. With error 6 the query failed; with error 0 the value is taken as a
// size, and the file is too big. The row with low 5 and high 1 stands for 4 GiB and 5 bytes.
TEST_F(AttachFaults, SizeQuery) {
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError, &FakeLastError);
    ScopedSystemCall size(&sys::SystemCallTable::GetFileSize, &FakeFileSize);
    struct Case {
        sys::Dword low, high, error;
        bool closeFails;
        std::vector<Entry> entries;
    };
    const std::string getSize =
        kAttach + "Failed to properly get size of file ('" + path_ + "').  ";
    const std::string tooBig = kAttach + "File ('" + path_ + "') to attach is too big, i.e > 4GB!";
    const Entry closeFailed{
        kWarning, kAttach + "Failed to close file ('" + path_ + "').  CloseHandle returned (6)."};
    // In the 1.5 GiB row the size is valid, so error 6 is not taken for a failed query and turns
    // up only in the close warning. That warning precedes the allocation error, so the file is
    // already closed when the missing buffer is reported. The last row asks for 2147483650 bytes,
    // just over the signed 32-bit limit of 2147483647.
    const std::vector<Case> cases = {
        {sys::kInvalidFileSize, 0, 6, false, {{kError, getSize + "GetFileSize returned (6)."}}},
        {sys::kInvalidFileSize, 0, 0, false, {{kError, tooBig}}},
        {5, 1, 0, false, {{kError, tooBig}}},
        {sys::kInvalidFileSize,
         0,
         6,
         true,
         {{kError, getSize + "GetFileSize returned (6)."}, closeFailed}},
        // The Base64 text of 1.5 GiB would not fit a 32-bit size.
        {0x60000000,
         0,
         6,
         true,
         {closeFailed,
          {kError,
           kAttach + "Failed to allocate 2203996378 bytes to accomodate Base64 buffer for file ('" +
               path_ + "') with size of 1610612736 bytes."}}},
        {1569314971,
         0,
         0,
         false,
         {{kError,
           kAttach + "Failed to allocate 2147483650 bytes to accomodate Base64 buffer for file ('" +
               path_ + "') with size of 1569314971 bytes."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.high) + ":" + std::to_string(c.low));
        g_sizeLow = c.low;
        g_sizeHigh = c.high;
        g_lastError = c.error;
        g_closeFails = c.closeFails;
        EXPECT_EQ(FailedAttach(), c.entries);
    }
}

sys::Dword g_fileType;
sys::Dword FakeFileType(sys::Handle) { return g_fileType; }

// Only a file on disk is read: a pipe or a device could hold the read, and so
// the call, for ever. It fails at once with the open entry, and the handle is
// closed.
TEST_F(AttachFaults, WhatIsNoFileOnDiskFailsAsAnOpen) {
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError, &FakeLastError);
    ScopedSystemCall type(&sys::SystemCallTable::GetFileType, &FakeFileType);
    const std::string open =
        kAttach + "Failed to open file ('" + path_ + "').  CreateFile returned (";
    const std::string notOnDisk = std::to_string(sys::kErrorNotADiskFile) + ").";
    // An unknown type with error 0 means that the query worked and the handle is no disk file, so
    // the fixed code is reported. With error 9 the query itself failed, and its own code goes into
    // the entry.
    const struct {
        sys::Dword type, error;
        std::string code;
    } cases[] = {
        {sys::kFileTypePipe, 0, notOnDisk},
        {sys::kFileTypeChar, 0, notOnDisk},
        {sys::kFileTypeUnknown, 0, notOnDisk},
        {sys::kFileTypeUnknown, 9, "9)."},  // the type query failed: its error
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        g_fileType = c.type;
        g_lastError = c.error;
        EXPECT_EQ(FailedAttach(), (std::vector<Entry>{{kError, open + c.code}}));
    }
}

// Nothing is faked here. If the open or the read waited for the other end of the pipe, this test
// would hang instead of failing.
TEST(Attach, PipesAndDevicesAreRefusedAtOnce) {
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

// A failed read does not skip the close. The close's own failure adds a warning after the read
// error and does not replace it. Both entries show 5 because the fake GetLastError gives the same
// code to every caller.
TEST_F(AttachFaults, ReadFails) {
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError, &FakeLastError);
    ScopedSystemCall read(&sys::SystemCallTable::ReadFile, &FailingRead);
    g_lastError = 5;
    g_closeFails = true;
    EXPECT_EQ(FailedAttach(),
              (std::vector<Entry>{{kError, kAttach + "Failed to read in contents of file ('" +
                                               path_ + "').  ReadFile returned (5)."},
                                  {kWarning, kAttach + "Failed to close file ('" + path_ +
                                                 "').  CloseHandle returned (5)."}}));
}

// The one whole-file buffer cannot be had: the load ends after the close,
// with the size it asked for.
TEST_F(AttachFaults, NoMemoryForTheBufferEndsTheLoadAndClosesTheFile) {
    const int64_t needed = Base64BufferSize(10);
    EventLogCapture log;
    CSMTPAttachment a;
    {
        // The guard has its own block so that it covers only the load and not the strings and
        // vectors built for the checks below. One refusal is expected: the load does not ask a
        // second time.
        FailingArrayAllocation noMemory(static_cast<size_t>(needed));
        EXPECT_FALSE(a.Attach(T(path_)));
        EXPECT_EQ(noMemory.Refused(), 1);
    }
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(a.EncodedText(), nullptr);
    EXPECT_EQ(
        Entries(log),
        (std::vector<Entry>{{kError, kAttach + "Failed to allocate " + std::to_string(needed) +
                                         " bytes to accomodate Base64 buffer for file ('" + path_ +
                                         "') with size of 10 bytes."}}));
}

// Fewer bytes than the size promised is no failure. Only the 5 bytes that arrived may be encoded,
// since the rest of the buffer holds nothing from the file.
TEST_F(AttachFaults, ShortReadWarnsAndEncodesOnlyWhatArrived) {
    ScopedSystemCall read(&sys::SystemCallTable::ReadFile, &HalfRead);
    EventLogCapture log;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path_)));
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(EncodedOf(a), "MDEyMzQ=\r\n");  // "01234"
    EXPECT_EQ(
        Entries(log),
        (std::vector<Entry>{
            {kWarning, kAttach + "Mismatch between bytes read in (5 bytes) and size of file ('" +
                           path_ + "' 10 bytes)."}}));
}

// ---------------------------------------------------------------------------
// Files that report a size of 0 and hold bytes all the same (procfs, sysfs).

sys::Dword NoFileSize(sys::Handle, sys::Dword* high) {
    if (high) *high = 0;
    return 0;
}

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

TEST(AttachUnsized, AFileThatReportsNoSizeIsReadToItsEnd) {
    ScratchDir dir;
    ScopedSystemCall size(&sys::SystemCallTable::GetFileSize, &NoFileSize);
    // 57 bytes make 76 Base64 characters, the longest line MIME allows. The sizes around 65536 and
    // the 300001 bytes try loads whose length is learned only while reading; at 1000 bytes a time
    // the longest takes at least 301 reads.
    for (const size_t length : {1, 57, 65535, 65536, 65537, 300001}) {
        for (const bool dribble : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (dribble ? " in reads of 1000" : ""));
            std::string content(length, '\0');
            // The pattern repeats every 251 bytes, which divides neither 1000 nor 65536, so a lost
            // or doubled block changes the content. The second read of 1000, for example, starts
            // with 1000 * 7 % 251 = 223, not with 0.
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

// A reported size of 0 must not end the load early: the read is still made, and its failure gives
// the same entry as for a file of known size.
TEST_F(AttachFaults, AFailedReadOfAFileThatReportsNoSizeIsReported) {
    ScopedSystemCall size(&sys::SystemCallTable::GetFileSize, &NoFileSize);
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError, &FakeLastError);
    ScopedSystemCall read(&sys::SystemCallTable::ReadFile, &FailingRead);
    g_lastError = 5;
    EXPECT_EQ(FailedAttach(),
              (std::vector<Entry>{{kError, kAttach + "Failed to read in contents of file ('" +
                                               path_ + "').  ReadFile returned (5)."}}));
}

#if defined(__linux__)
// A real one: its size says 0, its text is the process's status.
TEST(AttachUnsized, ProcSelfStatusArrivesWhole) {
    EventLogCapture log;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T("/proc/self/status")));
    const std::string text = DecodedOf(a);
    // The kernel makes this text when it is read, so a second reading need not match it. Fields
    // from the start and from near the end are looked for instead, which a load that stopped early
    // would miss.
    EXPECT_EQ(text.rfind("Name:\t", 0), 0u) << text;
    EXPECT_NE(text.find("\nPid:\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\nnonvoluntary_ctxt_switches:\t"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(Utf8(a.Title), "status");
    EXPECT_TRUE(Entries(log).empty());
}
#endif

// The bytes are already in memory when the close fails, so all ten are encoded and Attach returns
// true.
TEST_F(AttachFaults, FailedCloseIsOnlyAWarning) {
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError, &FakeLastError);
    g_closeFails = true;
    g_lastError = 6;
    EventLogCapture log;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path_)));
    EXPECT_EQ(EncodedOf(a), "MDEyMzQ1Njc4OQ==\r\n");
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{{kWarning, kAttach + "Failed to close file ('" + path_ +
                                                 "').  CloseHandle returned (6)."}}));
}

TEST_F(AttachFaults, EveryLoadClosesItsFile) {
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path_)));
    CSMTPAttachment b = a;
    b = a;
    // One close each for the Attach, the copy constructor and the assignment, because both kinds
    // of copy load the file again.
    EXPECT_EQ(g_closes, 3);
}

// ---------------------------------------------------------------------------
// Copies load the file again.

TEST(AttachmentCopy, ReloadsFromDisk) {
    ScratchDir dir;
    const std::string path = dir.Write("doc.txt", "one");
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path)));

    dir.Write("doc.txt", "two");
    // The copy shows "two", so it took the path and not the text from its source.
    const CSMTPAttachment changed = a;
    EXPECT_EQ(EncodedOf(changed), "dHdv\r\n");
    EXPECT_EQ(Utf8(changed.Title), "doc.txt");
    EXPECT_NE(changed.EncodedText(), a.EncodedText());

    dir.Remove("doc.txt");
    EventLogCapture log;
    // A new copy whose load fails is a blank record without title or path, so it cannot be used to
    // try the file again later.
    const CSMTPAttachment gone = a;
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(path)}));
    EXPECT_EQ(gone.EncodedText(), nullptr);
    EXPECT_TRUE(gone.Title.empty());
    EXPECT_TRUE(gone.FileName.empty());
    EXPECT_EQ(EncodedOf(a), "b25l\r\n");  // the source is untouched
}

TEST(AttachmentCopy, EmptyFileReportsAgainOnEveryCopy) {
    ScratchDir dir;
    CSMTPAttachment a;
    EventLogCapture log;
    ASSERT_TRUE(a.Attach(T(dir.Write("empty", ""))));
    const CSMTPAttachment copy = a;
    EXPECT_EQ(copy.EncodedLength(), 0);
    // One entry comes from the Attach and one from the copy, which runs the whole load again.
    EXPECT_EQ(Entries(log).size(), 2u);
}

TEST(AttachmentCopy, Assignment) {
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
    EXPECT_EQ(target.EncodedText(), nullptr);
    EXPECT_EQ(Utf8(target.Title), "second.txt");
    ASSERT_TRUE(target.Attach(T(dir.PathOf("first.txt"))));
    const CSMTPAttachment empty;
    target = empty;
    EXPECT_EQ(target.EncodedText(), nullptr);
    EXPECT_EQ(Utf8(target.Title), "first.txt");

    // From a record whose file has gone: reported, and the text goes.
    ASSERT_TRUE(target.Attach(T(dir.PathOf("first.txt"))));
    dir.Remove("second.txt");
    EventLogCapture log;
    target = second;
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(dir.PathOf("second.txt"))}));
    EXPECT_EQ(target.EncodedText(), nullptr);
    // Unlike a newly constructed copy, the target of an assignment keeps its old title when the
    // load fails.
    EXPECT_EQ(Utf8(target.Title), "first.txt");

    // Self-assignment does not reload (and so does not report).
    log.Clear();
    const CSMTPAttachment& same = second;
    // second.txt has been removed by now, so a reload would write an entry and lose the text. Both
    // checks below depend on that removal.
    second = same;
    EXPECT_EQ(EncodedOf(second), "MjI=\r\n");
    EXPECT_TRUE(Entries(log).empty());
}

TEST(AttachmentCopy, MessageTakesAReloadedCopyAndKeepsItWhileGrowing) {
    ScratchDir dir;
    CSMTPAttachment a, b;
    ASSERT_TRUE(a.Attach(T(dir.Write("a.txt", "aaa"))));
    ASSERT_TRUE(b.Attach(T(dir.Write("b.txt", "bbb"))));
    CSMTPMessage message;
    dir.Write("a.txt", "AAA");
    EXPECT_EQ(message.AddAttachment(a), 1);
    EXPECT_EQ(EncodedOf(message.Attachments[0]), "QUFB\r\n");  // read again from disk

    // Adding more must not load the earlier ones again.
    dir.Remove("a.txt");
    EventLogCapture log;
    // b.txt is still on disk, so its eight copies load silently. If growing the list copied the
    // earlier records, the missing a.txt would be reported and the first text lost.
    for (int i = 2; i <= 9; ++i) EXPECT_EQ(message.AddAttachment(b), i);
    EXPECT_TRUE(Entries(log).empty());
    EXPECT_EQ(EncodedOf(message.Attachments[0]), "QUFB\r\n");
    EXPECT_EQ(EncodedOf(message.Attachments[8]), "YmJi\r\n");
}

TEST(AttachmentCopy, MessageCopyOfAVanishedFileIsReported) {
    ScratchDir dir;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(dir.Write("gone.txt", "x"))));
    dir.Remove("gone.txt");
    EventLogCapture log;
    CSMTPMessage message;
    // The record is added and counted although its load failed. The return value does not tell, so
    // a caller has to look at EncodedText to learn that the stored record is without text.
    EXPECT_EQ(message.AddAttachment(a), 1);
    EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(dir.PathOf("gone.txt"))}));
    EXPECT_EQ(message.Attachments[0].EncodedText(), nullptr);
}

// A record the caller is done with gives its buffer to the reloaded copy:
// the file is read and encoded again, into memory already there when it is
// large enough (no allocation of that size may happen), into a new buffer
// when the file has grown, and a vanished file fails as a copy's load does.
TEST(AttachmentCopy, AGivenUpRecordLendsItsBufferToTheReload) {
    const std::string original = "the first content, long enough to matter";
    struct Case {
        const char* name;
        const char* now;  // the file's content at the reload; null: removed
        bool reuses;      // no allocation of the first buffer's size may happen
    };
    // The first row points into the original string, which is declared before the table and so
    // outlives it.
    const Case cases[] = {
        {"unchanged", original.c_str(), true},
        {"shorter now", "short", true},
        {"longer now", "a content that has grown well past the first one, and then some more",
         false},
        {"removed", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir.Write("lent.txt", original);
        CSMTPAttachment source;
        ASSERT_TRUE(source.Attach(T(path)));
        if (c.now) {
            dir.Write("lent.txt", c.now);
        } else {
            dir.Remove("lent.txt");
        }
        EventLogCapture log;
        // The lambda confines the guard to the reload. The result leaves it by a move or in place,
        // not as a copy, which would load the file once more.
        const CSMTPAttachment copy = [&] {
            // A row that reuses the buffer refuses an array of the first buffer's size, so a
            // second one would be counted and fail the test. The grown row passes 1 instead, which
            // leaves the larger buffer free to be allocated.
            FailingArrayAllocation noSecondBuffer(
                c.reuses ? static_cast<size_t>(Base64BufferSize(original.size())) : 1);
            CSMTPAttachment reloaded = CSMTPAttachment::Reload(std::move(source));
            EXPECT_EQ(noSecondBuffer.Refused(), 0);
            return reloaded;
        }();
        EXPECT_EQ(source.EncodedText(), nullptr);
        EXPECT_EQ(source.EncodedLength(), 0);
        EXPECT_EQ(Utf8(source.FileName), path);  // the record keeps its names
        if (!c.now) {
            EXPECT_EQ(Entries(log), (std::vector<Entry>{OpenFailed(path)}));
            EXPECT_EQ(copy.EncodedText(), nullptr);
            EXPECT_TRUE(copy.Title.empty());
            continue;
        }
        EXPECT_TRUE(Entries(log).empty());
        CSMTPAttachment fresh;
        ASSERT_TRUE(fresh.Attach(T(path)));
        // Compared with a first-time load, so nothing of the old text may remain: "short" has to
        // give 10 characters even in a buffer made for forty bytes of input.
        EXPECT_EQ(EncodedOf(copy), EncodedOf(fresh));
        EXPECT_EQ(Utf8(copy.Title), "lent.txt");
        EXPECT_EQ(Utf8(copy.FileName), path);
    }
}

// The message's AddAttachment for a given-up record: the same refusal of an
// untitled record, the same reloaded copy.
TEST(AttachmentCopy, MessageTakesAGivenUpRecordAsItTakesACopy) {
    ScratchDir dir;
    CSMTPMessage message;
    EventLogCapture log;
    // The refusal comes before any load, so its own entry is the only one and no failed open is
    // reported.
    EXPECT_EQ(message.AddAttachment(CSMTPAttachment()), -1);
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{
                  {kError, "CSMTPMessage::AddAttachment: Attachment file name is empty."}}));
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(dir.Write("a.txt", "aaa"))));
    dir.Write("a.txt", "AAA");
    EXPECT_EQ(message.AddAttachment(std::move(a)), 1);
    EXPECT_EQ(EncodedOf(message.Attachments[0]), "QUFB\r\n");  // read again from disk
}

}  // namespace
}  // namespace quor::test
