// One file that travels with a message: loaded whole and kept as Base64 text
// in lines of 76 characters, each line (the last included) ended by CR LF.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "text/Text.h"

namespace quor {

class CSMTPAttachment {
public:
    CSMTPAttachment();
    virtual ~CSMTPAttachment();

    // A copy loads the source's file again (and reports again when that
    // fails); it never shares or copies the encoded buffer. Assignment drops
    // the target's encoded text first, then reloads from the source's path
    // when it has one.
    CSMTPAttachment(const CSMTPAttachment& other);
    CSMTPAttachment& operator=(const CSMTPAttachment& other);

    // Moving hands the encoded buffer over without touching the disk; the
    // source is left empty. (Lets the message's list grow without reloading.)
    // There is no move assignment: assigning a temporary follows the rule of
    // assignment above.
    CSMTPAttachment(CSMTPAttachment&& other) noexcept;

    // What a copy of `source` is (its file loaded again from disk, with the
    // same reports), but loaded into the buffer `source` gives up when that
    // is large enough: the second load of a file needs no second buffer and
    // finds its memory already mapped. `source` is left without encoded text.
    static CSMTPAttachment Reload(CSMTPAttachment&& source);

    // Reads `fileName` through the system-call table and encodes it. True on
    // success; then FileName is `fileName` and Title its last path component.
    // Any earlier encoded text is dropped first, whatever the outcome. A
    // file that reports a size of 0 (procfs and sysfs files do) is read to
    // its end, within the same limit as any other.
    bool Attach(const tstring& fileName);

    // The Base64 text (8-bit in both builds, NUL-terminated), or null when
    // the record holds none. Accessors rather than fields, so the record keeps
    // sole ownership of the buffer. The pointer is valid until the record is
    // attached again, assigned, moved from or destroyed.
    const char* EncodedText() const { return encodedText_.get(); }
    // Characters of Base64 text, NUL excluded; 0 when there is none.
    int EncodedLength() const { return encodedLength_; }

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

    tstring Title;     // the file's name and extension, without drive and directory
    tstring FileName;  // the path of the last successful Attach

private:
    void DropEncodedText();
    // Attach, into `spare` (`spareCapacity` bytes) when it is large enough.
    bool LoadInto(const tstring& fileName, std::unique_ptr<char[]> spare, size_t spareCapacity);

    std::unique_ptr<char[]> encodedText_;
    int encodedLength_ = 0;
    std::string contentType_;  // empty when the record holds no file
    size_t capacity_ = 0;      // the size of encodedText_'s buffer
};

}  // namespace quor
