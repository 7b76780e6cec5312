/*
 * Hands out an attachment's content as Base64 text, one block per call of Next, and checks that it
 * is still the content that was attached. The first call allocates the buffers and, unless the
 * content is held in memory, reopens the file and compares its size; a digest over the bytes is
 * compared after the last block. Each outcome other than Text passes through Close, which ends the
 * run. A failure is therefore told once and later calls return End, so the caller has to act on
 * the first one.
 */
#include "message/AttachmentBody.h"

#include <algorithm>
#include <new>
#include <string>

#include "diag/CEventLogReporter.h"
#include "message/Base64.h"

namespace quor {
namespace {

// TextFormatter has no 64-bit conversion, so sizes are turned into text here and printed with %s.
tstring Decimal(uint64_t value) {
    const std::string digits = std::to_string(value);
    return tstring(digits.begin(), digits.end());
}

}  // namespace

AttachmentBody::~AttachmentBody() { Close(Step::End); }

// Returns its argument so that a caller can close and report in one statement. A second call finds
// no open handle and closes nothing, which lets the destructor call it after any outcome.
AttachmentBody::Step AttachmentBody::Close(Step step) {
    if (file_ != sys::kInvalidHandle) {
        sys::SystemCalls().CloseHandle(file_);  // read only: nothing is lost when it fails
        file_ = sys::kInvalidHandle;
    }
    if (step != Step::Text) done_ = true;
    return step;
}

// The size now is 0 when it could not be determined.
AttachmentBody::Step AttachmentBody::ChangedSize(uint64_t now) {
    ReportToEventLog(kSeverityError, 0,
                     QT("CSMTPAttachment::Send: File ('%s') changed after it was attached (%s ")
                         QT("bytes then, %s bytes now); the message is abandoned."),
                     attachment_.FileName.c_str(), Decimal(attachment_.ContentSize()).c_str(),
                     Decimal(now).c_str());
    return Close(Step::Changed);
}

AttachmentBody::Step AttachmentBody::Open() {
    opened_ = true;
    if (!attachment_.HasContent()) return Close(Step::Missing);
    // The first block is the largest one, so buffers of this size serve every later block too. A
    // content of 10 bytes gets a read block of at most 10.
    const size_t blockBytes = static_cast<size_t>(
        std::min<uint64_t>(attachment_.ContentSize(), CSMTPAttachment::kReadBlock));
    textCapacity_ = static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(blockBytes)));
    // A failed allocation comes back as null and ends as an entry and Step::Failed, not as an
    // exception. Held content needs no read block, as it is encoded straight from memory.
    text_.reset(new (std::nothrow) char[textCapacity_]);
    if (!attachment_.IsHeld()) block_.reset(new (std::nothrow) char[blockBytes]);
    if (!text_ || (!attachment_.IsHeld() && !block_)) {
        const size_t wanted = textCapacity_ + (attachment_.IsHeld() ? 0 : blockBytes);
        ReportToEventLog(
            kSeverityError, 0,
            QT("CSMTPAttachment::Send: Failed to allocate %s bytes to read file ('%s')."),
            Decimal(wanted).c_str(), attachment_.FileName.c_str());
        return Close(Step::Failed);
    }
    if (attachment_.IsHeld()) return Step::Text;

    // Sharing is for reading only: on Windows nobody else can open the file for writing until
    // Close.
    file_ =
        sys::SystemCalls().CreateFile(attachment_.FileName.c_str(), sys::kGenericRead,
                                      sys::kFileShareRead, nullptr, sys::kOpenExisting, 0, nullptr);
    if (file_ == sys::kInvalidHandle) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAttachment::Send: Failed to open file ('%s') again.  ")
                             QT("CreateFile returned (%d)."),
                         attachment_.FileName.c_str(),
                         static_cast<int>(sys::SystemCalls().GetLastError()));
        return Close(Step::Failed);
    }
    sys::Dword high = 0;
    const sys::Dword low = sys::SystemCalls().GetFileSize(file_, &high);
    // The size comes in two halves: high 1 and low 5 make 4294967301.
    const uint64_t now = (static_cast<uint64_t>(high) << 32) | low;
    if (low == sys::kInvalidFileSize || now != attachment_.ReportedSize())
        return ChangedSize(low == sys::kInvalidFileSize ? 0 : now);
    return Step::Text;
}

AttachmentBody::Step AttachmentBody::Next() {
    if (done_) return Step::End;
    if (!opened_) {
        const Step opened = Open();
        if (opened != Step::Text) return opened;
    }
    // Cleared first, so that an end or a failure does not leave the length of the previous block
    // behind.
    textLength_ = 0;
    const uint64_t size = attachment_.ContentSize();
    if (given_ == size) {
        // By now all of the text has been handed out, so Changed is the caller's only sign that it
        // must not complete the message.
        if (digest_.Value() != attachment_.Digest()) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPAttachment::Send: File ('%s') changed after it was ")
                                 QT("attached (the same size, other bytes); the message is ")
                                     QT("abandoned."),
                             attachment_.FileName.c_str());
            return Close(Step::Changed);
        }
        return Close(Step::End);
    }
    const uint64_t want = std::min<uint64_t>(size - given_, CSMTPAttachment::kReadBlock);
    const unsigned char* bytes = nullptr;
    if (attachment_.IsHeld()) {
        bytes = reinterpret_cast<const unsigned char*>(attachment_.HeldContent() + given_);
    } else {
        // A short read is followed by more reads until the block is whole.
        size_t got = 0;
        while (got < want) {
            sys::Dword read = 0;
            const auto ask = static_cast<sys::Dword>(want - got);
            if (!sys::SystemCalls().ReadFile(file_, block_.get() + got, ask, &read, nullptr)) {
                ReportToEventLog(kSeverityError, 0,
                                 QT("CSMTPAttachment::Send: Failed to read in contents of file ")
                                     QT("('%s').  ReadFile returned (%d)."),
                                 attachment_.FileName.c_str(),
                                 static_cast<int>(sys::SystemCalls().GetLastError()));
                return Close(Step::Failed);
            }
            // A successful read of 0 bytes is the end of the file, so it has shrunk since Open. If
            // 1000 bytes were due and 600 came, the entry says 600 bytes now.
            if (read == 0) return ChangedSize(given_ + got);
            // Bounded by what was asked for, so got cannot pass want and the next read stays
            // inside the block.
            got += std::min(read, ask);
        }
        bytes = reinterpret_cast<const unsigned char*>(block_.get());
    }
    // Taken over the raw bytes, in file order and before encoding.
    digest_.Add(bytes, static_cast<size_t>(want));
    // Overwrites the text of the previous call, which must have been used by then.
    textLength_ = EncodeBase64Lines(bytes, static_cast<size_t>(want), text_.get());
    // Counted before the test below, which asks whether more follows. With one and a half blocks
    // of content, the first block loses its last two characters and the second keeps them;
    // otherwise an empty line would stand in the middle of the text. This relies on kReadBlock
    // filling whole Base64 lines.
    given_ += want;
    // A block before the last is whole lines: the encoder's closing CR LF
    // (of an empty last line) belongs to the end of the file alone.
    if (given_ < size) textLength_ -= 2;
    return Step::Text;
}

}  // namespace quor
