// The second read of an attachment: its blocks make the Base64 text of the
// whole file, in a buffer that never grows past its bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "alloc/FailingAllocation.h"
#include "message/AttachmentBody.h"
#include "message/Base64.h"
#include "message/CSMTPAttachment.h"

namespace quor::test {
namespace {

// Encodes the content in one pass, as the reference that the joined blocks are compared with.
std::string WholeText(const std::string& content) {
    std::string text(static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(content.size()))),
                     '\0');
    // The buffer has room for a closing NUL, which the returned length leaves out: 10 bytes need
    // 19 characters of buffer and give 18 of text.
    text.resize(EncodeBase64Lines(reinterpret_cast<const unsigned char*>(content.data()),
                                  content.size(), text.data()));
    // For no bytes the encoder still writes a lone line end, while an empty file gives no block
    // and so no text.
    return content.empty() ? std::string() : text;
}

TEST(AttachmentBodyTest, BlocksMakeTheWholeTextWithinTheirBound) {
    constexpr size_t kBlock = CSMTPAttachment::kReadBlock;
    ScratchDir dir;
    for (const size_t size :
         {size_t{0}, size_t{1}, size_t{57}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 5}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // 131 is odd, so any 256 bytes in a row hold every byte value once.
        for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131) % 256);
        CSMTPAttachment a;
        ASSERT_TRUE(a.Attach(T(dir.Write("file.bin", content))));
        AttachmentBody body(a);
        std::string text;
        size_t blocks = 0;
        AttachmentBody::Step step;
        // Failed and Missing end the loop as well, so the step is kept for the check after it.
        while ((step = body.Next()) == AttachmentBody::Step::Text) {
            ++blocks;
            EXPECT_LE(body.TextCapacity(), AttachmentBody::kMaxText);
            EXPECT_LT(body.Text().size(), body.TextCapacity());  // the NUL fits too
            text += body.Text();
        }
        EXPECT_EQ(step, AttachmentBody::Step::End);
        // Rounds up: 0 bytes make no block, kBlock + 1 make two, and 3 * kBlock + 5 make four.
        EXPECT_EQ(blocks, (size + kBlock - 1) / kBlock);
        // Padding or a line end put in at a block's edge, where the one-pass text has none, would
        // show here.
        EXPECT_EQ(text, WholeText(content));
        EXPECT_EQ(text.size(), static_cast<size_t>(a.EncodedLength()));
        EXPECT_EQ(body.Next(), AttachmentBody::Step::End) << "and stays at its end";
    }
}

// Its two buffers: the block read (10 bytes) and its text (19).
TEST(AttachmentBodyTest, NoMemoryForTheTextBufferFailsWithAnEntry) {
    ScratchDir dir;
    CSMTPAttachment a;
    ASSERT_TRUE(a.Attach(T(dir.Write("ten.bin", "0123456789"))));
    EventLogCapture log;
    AttachmentBody body(a);
    {
        // Set up only after Attach, which needs buffers of its own; the refused size is that of
        // the text, not of the 10-byte read.
        FailingArrayAllocation noMemory(static_cast<size_t>(Base64BufferSize(10)));
        EXPECT_EQ(body.Next(), AttachmentBody::Step::Failed);
        EXPECT_EQ(noMemory.Refused(), 1);
    }
    // The entry gives the sum of both buffers, 10 + 19 = 29, though only the second was refused.
    EXPECT_EQ(Entries(log), (std::vector<Entry>{{kError,
                                                 "CSMTPAttachment::Send: Failed to allocate 29 "
                                                 "bytes to read file ('" +
                                                     dir.PathOf("ten.bin") + "')."}}));
}

TEST(AttachmentBodyTest, ARecordWithoutAFileIsMissingWithoutAnEntry) {
    EventLogCapture log;
    // Never attached, so it names no file.
    const CSMTPAttachment none;
    AttachmentBody body(none);
    EXPECT_EQ(body.Next(), AttachmentBody::Step::Missing);
    EXPECT_TRUE(Entries(log).empty());
}

}  // namespace
}  // namespace quor::test
