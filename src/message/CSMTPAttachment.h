// One file that travels with a message. Attach reads it through once and
// keeps what is needed to send it later and to notice that it changed: its
// size and a digest of its bytes (a file that reports no size, as procfs and
// sysfs files do, is kept whole instead: its bytes change as it is read). The
// data phase reads it again in blocks (AttachmentBody), as Base64 text in
// lines of 76 characters, each line (the last included) ended by CR LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/SystemCalls.h"
#include "text/Text.h"

namespace quor {

class CSMTPAttachment {
public:
    CSMTPAttachment();
    virtual ~CSMTPAttachment();

    // A copy loads the source's file again (and reports again when that
    // fails). Assignment drops what the target holds first, then loads from
    // the source's path when it has one.
    CSMTPAttachment(const CSMTPAttachment& other);
    CSMTPAttachment& operator=(const CSMTPAttachment& other);

    // Moving hands the record over without touching the disk; the source is
    // left empty. There is no move assignment: assigning a temporary follows
    // the rule of assignment above.
    CSMTPAttachment(CSMTPAttachment&& other) noexcept;

    // Reads `fileName` through the system-call table. True on success; then
    // FileName is `fileName` and Title its last path component. What the
    // record held is dropped first, whatever the outcome. A file that
    // reports a size of 0 is read to its end, within the same limit as any
    // other: a Base64 text that fits a 32-bit size.
    bool Attach(const tstring& fileName);

    // Whether the record holds an attached file (an empty one included).
    bool HasContent() const { return attached_; }
    // Bytes of the file as attached; after a short read, those that arrived.
    uint64_t ContentSize() const { return size_; }
    // Characters of Base64 text those bytes make, line ends included; 0 when
    // there are none.
    int EncodedLength() const;
    // The size the file reported when it was attached (0 for one read to its
    // end), and the digest of the bytes read (ContentDigest).
    sys::Dword ReportedSize() const { return reportedSize_; }
    uint64_t Digest() const { return digest_; }
    // The bytes of a file that reported no size, kept whole (ContentSize
    // of them); null otherwise, and for an empty one.
    const char* HeldContent() const { return held_.get(); }
    bool IsHeld() const { return reportedSize_ == 0; }

    // Title as it may appear in a part header: every run of carriage returns
    // and line feeds written as one blank. Title itself stays as loaded.
    tstring HeaderTitle() const;

    // The part's Content-Type value (AttachmentContentType: the media type by
    // Title's extension, with the charset of a text file's bytes), set by
    // each successful load from the bytes it read; "application/octet-stream"
    // for a record that holds no file.
    std::string ContentType() const;

    // Encodes `nInLen` bytes into `pOut` (room for `nOutLen` characters) and
    // stores the count written, NUL excluded, through `pEncodedLength`. False
    // for null buffers (no entry), for sizes <= 0 and for a buffer smaller
    // than GetBase64BufferSize(nInLen) (error entries).
    static bool EncodeBase64(const unsigned char* pIn, int nInLen, char* pOut, int nOutLen,
                             int* pEncodedLength);

    // The output size EncodeBase64 needs for `nInLen` bytes, NUL included:
    // A + 2A/76 + 3 with A = 4 * ((nInLen + 2) / 3). -1 when `nInLen` is
    // negative or the size does not fit a 32-bit signed integer.
    static int GetBase64BufferSize(int nInLen);

    // Bytes of file read at a time, by Attach and by AttachmentBody: a
    // whole number of Base64 lines (57 bytes each), so that blocks encoded
    // one by one make the text of the whole file.
    static constexpr size_t kReadBlock = 57 * 4096;

    tstring Title;     // the file's name and extension, without drive and directory
    tstring FileName;  // the path of the last successful Attach

private:
    void Drop();

    bool attached_ = false;
    uint64_t size_ = 0;
    sys::Dword reportedSize_ = 0;
    uint64_t digest_ = 0;
    std::unique_ptr<char[]> held_;
    std::string contentType_;  // empty when the record holds no file
};

}  // namespace quor
