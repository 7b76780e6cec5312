// The attachment record's loads with failures injected through the
// system-call table: each failure's entries, and that every load closes its
// file.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "MessageTestSupport.h"
#include "alloc/FailingAllocation.h"
#include "message/Base64.h"
#include "message/CSMTPAttachment.h"

namespace quor::test {
namespace {

// The fakes take no state of their own, so tests steer them through these globals. The fixture
// resets the last error, the close switch and the close count; a test that installs the size or
// type fake must set its values before it loads.
sys::Dword g_lastError;
sys::Dword g_sizeLow;
sys::Dword g_sizeHigh;
bool g_closeFails;
int g_closes;

sys::Dword FakeLastError() { return g_lastError; }

// The size comes in two 32-bit halves. A low half of kInvalidFileSize is ambiguous by itself: it
// means failure only when the last error is not 0.
sys::Dword FakeFileSize(sys::Handle, sys::Dword* high) {
    if (high) *high = g_sizeHigh;
    return g_sizeLow;
}

bool CountingClose(sys::Handle file) {
    ++g_closes;
    // The file is really closed even when a failure is to be reported, so no handle stays open
    // behind a faked error.
    const bool closed = sys::DefaultSystemCalls().CloseHandle(file);
    return closed && !g_closeFails;
}

sys::Dword g_fileType;
sys::Dword FakeFileType(sys::Handle) { return g_fileType; }

bool FailingRead(sys::Handle, void*, sys::Dword, sys::Dword* read, void*) {
    // Zero bytes is also what the end of a file gives; only the false result tells the two apart.
    if (read) *read = 0;
    return false;
}

bool HalfRead(sys::Handle file, void* buffer, sys::Dword count, sys::Dword* read,
              void* overlapped) {
    // Halves each request: a load asking for 10 bytes gets 5 and a success.
    return sys::DefaultSystemCalls().ReadFile(file, buffer, count / 2, read, overlapped);
}

// Gives each test a real file of 10 bytes and counts closes for the whole life of the fixture. The
// real open succeeds, so what fails afterwards is what the test injected.
class CSMTPAttachmentFaultsTest : public ::testing::Test {
protected:
    CSMTPAttachmentFaultsTest() {
        g_lastError = 0;
        g_closeFails = false;
        g_closes = 0;
        path_ = dir_.Write("ten.bin", "0123456789");
    }
    // An Attach that fails: it closes the file once and keeps neither text
    // nor title. The entries it wrote.
    std::vector<Entry> FailedAttach() {
        // Reset here as well as in the constructor, because the table-driven tests call this once
        // for each case and expect one close each time.
        g_closes = 0;
        // A log for this load alone, so entries of an earlier case cannot mix in.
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
    ScopedSystemCall<bool(sys::Handle)> close_{&sys::SystemCallTable::CloseHandle, &CountingClose};
};

// Only a buffer of 1 MiB or more is mapped ahead, once, whole; a buffer an
// earlier load lends is not mapped again.
TEST_F(CSMTPAttachmentFaultsTest, OnlyLargeBuffersArePrefaulted) {
    // Static because the replacement below captures nothing and could not reach a local. It
    // outlives the test, hence the clear() for a repeated run in the same process.
    static std::vector<size_t> s_sizes;
    s_sizes.clear();
    ScopedSystemCall prefault(&sys::SystemCallTable::PrefaultBuffer,
                              [](void*, size_t size) { s_sizes.push_back(size); });
    CSMTPAttachment small;
    ASSERT_TRUE(small.Attach(T(path_)));
    EXPECT_TRUE(s_sizes.empty());
    // 1 MiB of file needs about 1.4 million bytes of Base64 buffer, well past the limit, while the
    // 10-byte file stays far below it.
    const size_t size = 1u << 20;
    CSMTPAttachment large;
    ASSERT_TRUE(large.Attach(T(dir_.Write("large.bin", std::string(size, 'x')))));
    EXPECT_EQ(s_sizes, std::vector<size_t>{static_cast<size_t>(Base64BufferSize(size))});
    // The reload reads the same unchanged file, so the lent buffer is large enough and the count
    // stays at 1. The text fills the buffer except for the terminating zero.
    const CSMTPAttachment reloaded = CSMTPAttachment::Reload(std::move(large));
    EXPECT_EQ(s_sizes.size(), 1u);
    EXPECT_EQ(reloaded.EncodedLength(), static_cast<int>(Base64BufferSize(size)) - 1);
}

// A low half of kInvalidFileSize with error 6 is a failed query; with error 0 it is a real size of
// 4294967295 bytes, reported as too big. Any nonzero high half is too big whatever the low half,
// as 1:5 shows.
TEST_F(CSMTPAttachmentFaultsTest, SizeQuery) {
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
    // The order of entries is part of the check. A failed query is reported before the failed
    // close, but the allocation error comes after it, because the file is closed by then.
    // 1569314971 is the first size refused for its buffer: 2147483650 bytes, 3 more than INT_MAX.
    // Error 6 beside 0x60000000 is not taken for a failed query, as that low half is a plain size.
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
        // One value serves every error query of the load, so a failed close reports the same
        // number as the failed size query.
        g_lastError = c.error;
        g_closeFails = c.closeFails;
        EXPECT_EQ(FailedAttach(), c.entries);
    }
}

// Only a file on disk is read: a pipe or a device could hold the read, and so
// the call, for ever. It fails at once with the open entry, and the handle is
// closed.
TEST_F(CSMTPAttachmentFaultsTest, WhatIsNoFileOnDiskFailsAsAnOpen) {
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError, &FakeLastError);
    ScopedSystemCall type(&sys::SystemCallTable::GetFileType, &FakeFileType);
    const std::string open =
        kAttach + "Failed to open file ('" + path_ + "').  CreateFile returned (";
    const std::string notOnDisk = std::to_string(sys::kErrorNotADiskFile) + ").";
    // An unknown type is ambiguous: with last error 0 it is an answer and gives the
    // not-a-disk-file code, with 9 the query itself failed and that 9 is reported. Both use the
    // wording of a failed open, though the open succeeded.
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

// The read error is written before the close warning. Both carry 5 because the fake returns the
// same last error to each, and the failed close does not hide the read error.
TEST_F(CSMTPAttachmentFaultsTest, ReadFails) {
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
TEST_F(CSMTPAttachmentFaultsTest, NoMemoryForTheBufferEndsTheLoadAndClosesTheFile) {
    // 19 for the 10 bytes: 16 characters, CR LF and the terminating zero.
    const int64_t needed = Base64BufferSize(10);
    EventLogCapture log;
    CSMTPAttachment a;
    {
        FailingArrayAllocation noMemory(static_cast<size_t>(needed));
        EXPECT_FALSE(a.Attach(T(path_)));
        // Exactly one refusal: the load does not try again for the same buffer. The enclosing
        // block ends the refusals before the checks below build strings of their own.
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

// The load succeeds with a warning. The 5 bytes show that a file with a known size is read once:
// another request for the rest would have brought more.
TEST_F(CSMTPAttachmentFaultsTest, ShortReadWarnsAndEncodesOnlyWhatArrived) {
    ScopedSystemCall read(&sys::SystemCallTable::ReadFile, &HalfRead);
    EventLogCapture log;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path_)));
    EXPECT_EQ(g_closes, 1);
    // Padding and final CR LF follow the bytes that arrived, not the size reported.
    EXPECT_EQ(EncodedOf(a), "MDEyMzQ=\r\n");  // "01234"
    EXPECT_EQ(
        Entries(log),
        (std::vector<Entry>{
            {kWarning, kAttach + "Mismatch between bytes read in (5 bytes) and size of file ('" +
                           path_ + "' 10 bytes)."}}));
}

// With no size to go by, the load reads until the end, and a failed read that brings 0 bytes must
// not pass for that end: the file would seem empty and attach without its content.
TEST_F(CSMTPAttachmentFaultsTest, AFailedReadOfAFileThatReportsNoSizeIsReported) {
    ScopedSystemCall size(&sys::SystemCallTable::GetFileSize, &NoFileSize);
    ScopedSystemCall lastError(&sys::SystemCallTable::GetLastError, &FakeLastError);
    ScopedSystemCall read(&sys::SystemCallTable::ReadFile, &FailingRead);
    g_lastError = 5;
    EXPECT_EQ(FailedAttach(),
              (std::vector<Entry>{{kError, kAttach + "Failed to read in contents of file ('" +
                                               path_ + "').  ReadFile returned (5)."}}));
}

// By the time of the close the bytes are already read, so the load keeps its full text and returns
// true.
TEST_F(CSMTPAttachmentFaultsTest, FailedCloseIsOnlyAWarning) {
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

// One close for the Attach, one for the copy construction and one for the assignment. The
// assignment loads again even though b already holds the same file.
TEST_F(CSMTPAttachmentFaultsTest, EveryLoadClosesItsFile) {
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(path_)));
    CSMTPAttachment b = a;
    b = a;
    EXPECT_EQ(g_closes, 3);
}

}  // namespace
}  // namespace quor::test
