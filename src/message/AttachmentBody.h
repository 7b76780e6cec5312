// The second read of an attachment's file, while the data phase sends it:
// block by block, each block's Base64 text in one buffer of bounded size
// (kMaxText), so that a file of any size takes the same memory. The file must
// be the one that was attached: its size and the digest of its bytes are
// checked as it is read, and a file that changed fails the read, with an
// entry, before its last block is given out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "message/CSMTPAttachment.h"
#include "message/ContentDigest.h"
#include "platform/SystemCalls.h"

namespace quor {

class AttachmentBody {
public:
    // The most one block's text buffer holds: the Base64 text of a whole
    // block (78 characters per 57 bytes) and the NUL the encoder writes,
    // with two to spare.
    static constexpr size_t kMaxText = CSMTPAttachment::kReadBlock / 57 * 78 + 3;

    explicit AttachmentBody(const CSMTPAttachment& attachment) : attachment_(attachment) {}
    ~AttachmentBody();
    AttachmentBody(const AttachmentBody&) = delete;
    AttachmentBody& operator=(const AttachmentBody&) = delete;

    enum class Step {
        Text,     // Text() holds the next block
        End,      // every block has been given, and the file is the one attached
        Failed,   // the file could not be opened or read again; reported
        Changed,  // the file is not the one attached; reported
        Missing,  // the record holds no file (a copy whose load failed); not reported
    };
    Step Next();
    // The text of the last Text step; valid until the next call.
    std::string_view Text() const { return {text_.get(), textLength_}; }
    // The size of the text buffer taken (at most kMaxText); 0 before the first Next.
    size_t TextCapacity() const { return textCapacity_; }

private:
    Step Open();
    Step Close(Step step);
    Step ChangedSize(uint64_t now);

    const CSMTPAttachment& attachment_;
    sys::Handle file_ = sys::kInvalidHandle;
    bool opened_ = false;
    bool done_ = false;
    uint64_t given_ = 0;  // bytes of the file encoded so far
    ContentDigest digest_;
    std::unique_ptr<char[]> block_;
    std::unique_ptr<char[]> text_;
    size_t textLength_ = 0;
    size_t textCapacity_ = 0;
};

}  // namespace quor
