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
        g_closes = 0;
        EventLogCapture log;
        CSMTPAttachment a;
        EXPECT_FALSE(a.Attach(T(path_)));
        EXPECT_EQ(g_closes, 1);
        EXPECT_FALSE(a.HasContent());
        EXPECT_TRUE(a.Title.empty());
        return Entries(log);
    }
    std::string path_;
    ScratchDir dir_;
    ScopedSystemCall<bool(sys::Handle)> close_{&sys::SystemCallTable::CloseHandle, &CountingClose};
};

// A load reads in blocks of at most kReadBlock bytes, whatever the file's
// size: no buffer of the file's size (or of its text's) is taken.
TEST_F(CSMTPAttachmentFaultsTest, ALoadReadsInBoundedBlocks) {
    static std::vector<sys::Dword> s_asked;
    s_asked.clear();
    ScopedSystemCall read(
        &sys::SystemCallTable::ReadFile,
        [](sys::Handle file, void* buffer, sys::Dword count, sys::Dword* got, void* overlapped) {
            s_asked.push_back(count);
            return sys::DefaultSystemCalls().ReadFile(file, buffer, count, got, overlapped);
        });
    const size_t size = 2 * CSMTPAttachment::kReadBlock + 100;
    CSMTPAttachment large;
    ASSERT_TRUE(large.Attach(T(dir_.Write("large.bin", std::string(size, 'x')))));
    const auto block = static_cast<sys::Dword>(CSMTPAttachment::kReadBlock);
    EXPECT_EQ(s_asked, (std::vector<sys::Dword>{block, block, 100}));
    EXPECT_EQ(large.ContentSize(), size);
    EXPECT_EQ(large.EncodedLength(), static_cast<int>(EncodedOf(large).size()));
    // The blocks' texts make the text of the whole file.
    const std::string content(size, 'x');
    std::string whole(static_cast<size_t>(Base64BufferSize(size)), '\0');
    whole.resize(EncodeBase64Lines(reinterpret_cast<const unsigned char*>(content.data()), size,
                                   whole.data()));
    EXPECT_EQ(EncodedOf(large), whole);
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

// The read buffer cannot be had: the load ends after the close, with the
// entry it has always written (the size of the file's Base64 text).
TEST_F(CSMTPAttachmentFaultsTest, NoMemoryForTheBufferEndsTheLoadAndClosesTheFile) {
    const int64_t needed = Base64BufferSize(10);
    EventLogCapture log;
    CSMTPAttachment a;
    {
        FailingArrayAllocation noMemory(10);
        EXPECT_FALSE(a.Attach(T(path_)));
        EXPECT_EQ(noMemory.Refused(), 1);
    }
    EXPECT_EQ(g_closes, 1);
    EXPECT_FALSE(a.HasContent());
    EXPECT_EQ(
        Entries(log),
        (std::vector<Entry>{{kError, kAttach + "Failed to allocate " + std::to_string(needed) +
                                         " bytes to accomodate Base64 buffer for file ('" + path_ +
                                         "') with size of 10 bytes."}}));
}

// Short reads are followed by more until one gives nothing: then only what
// arrived (5 + 2 + 1 + 1 of the 10 bytes) is attached, with a warning, and
// the data phase sends those bytes.
TEST_F(CSMTPAttachmentFaultsTest, ShortReadWarnsAndEncodesOnlyWhatArrived) {
    EventLogCapture log;
    CSMTPAttachment a;
    {
        ScopedSystemCall read(&sys::SystemCallTable::ReadFile, &HalfRead);
        ASSERT_TRUE(a.Attach(T(path_)));
    }
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(a.ContentSize(), 9u);
    EXPECT_EQ(EncodedOf(a), "MDEyMzQ1Njc4\r\n");  // "012345678"
    EXPECT_EQ(
        Entries(log),
        (std::vector<Entry>{
            {kWarning, kAttach + "Mismatch between bytes read in (9 bytes) and size of file ('" +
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
