// The line and unbroken encoders of Base64.h, against the attachment's
// EncodeBase64 and the reference decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "message/Base64.h"
#include "support/ReferenceBase64.h"

namespace quor::test {
namespace {

// The attachment encodes a file over itself: its bytes at the end of a buffer
// of GetBase64BufferSize. Every size up to a few lines and some long ones,
// in place and with both line encoders (the vector one where the processor
// has it, and the portable one), against the encoding into a buffer of its
// own.
TEST(Base64Test, EncodeBase64LinesInPlaceAndPortableGiveTheSameText) {
    std::mt19937 random(1234);
    std::vector<size_t> sizes;
    for (size_t size = 0; size <= 57 * 4 + 3; ++size) sizes.push_back(size);
    for (size_t size : {57u * 1000, 57u * 1000 + 1, 57u * 1000 + 56, (1u << 20) + 1})
        sizes.push_back(size);
    const struct {
        const char* name;
        size_t (*encode)(const unsigned char*, size_t, char*);
    } encoders[] = {{"EncodeBase64Lines", EncodeBase64Lines},
                    {"EncodeBase64LinesPortable", EncodeBase64LinesPortable}};
    for (size_t size : sizes) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        const std::string expected = size ? Encode(bytes) : "\r\n";
        for (const auto& encoder : encoders) {
            SCOPED_TRACE(std::string(encoder.name) + ", " + std::to_string(size) + " bytes");
            const auto bufferSize =
                static_cast<size_t>(Base64BufferSize(static_cast<int64_t>(size)));
            std::vector<char> buffer(bufferSize, '\x7F');
            char* const input = buffer.data() + buffer.size() - size;
            std::copy(bytes.begin(), bytes.end(), input);
            const size_t length =
                encoder.encode(reinterpret_cast<const unsigned char*>(input), size, buffer.data());
            ASSERT_EQ(std::string(buffer.data(), length), expected);
            EXPECT_EQ(buffer[length], '\0');
        }
    }
}

// The unbroken run of AUTH is the line encoding without its line ends, and
// writes Base64Length characters, not one more.
TEST(Base64Test, EncodeBase64UnbrokenIsTheLineTextWithoutLineEnds) {
    std::mt19937 random(99);
    for (size_t size = 0; size <= 57 * 3 + 3; ++size) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        std::string expected = size ? Encode(bytes) : "";
        expected.erase(std::remove_if(expected.begin(), expected.end(),
                                      [](char c) { return c == '\r' || c == '\n'; }),
                       expected.end());
        ASSERT_EQ(Base64Length(size), expected.size());
        std::string out(expected.size() + 1, '\x7F');
        const size_t length = EncodeBase64Unbroken(
            reinterpret_cast<const unsigned char*>(bytes.data()), size, out.data());
        EXPECT_EQ(out.substr(0, length), expected);
        EXPECT_EQ(out.back(), '\x7F') << "wrote past the text";
        std::string decoded;
        ASSERT_TRUE(DecodeBase64(out.substr(0, length), decoded));
        EXPECT_EQ(decoded, bytes);
    }
}

// The decoder of AUTH's challenges: every encoding of the unbroken encoder
// comes back, and any text that is not canonical Base64 is refused.
TEST(Base64Test, DecodeBase64UnbrokenTakesCanonicalTextOnly) {
    std::mt19937 random(7);
    for (size_t size = 0; size <= 40; ++size) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>(random());
        std::string text(Base64Length(size), '\0');
        EncodeBase64Unbroken(reinterpret_cast<const unsigned char*>(bytes.data()), size,
                             text.data());
        std::string decoded = "left over";
        ASSERT_TRUE(DecodeBase64Unbroken(text, decoded)) << text;
        EXPECT_EQ(decoded, bytes);
    }
    for (const char* text : {"A", "AB", "ABC", "AB=C", "A===", "====", "AB==CD==", "QUJD\r\n",
                             "QU JD", "QUJ=", "QUJ*", "QR==", "-_-_"}) {
        std::string decoded;
        EXPECT_FALSE(DecodeBase64Unbroken(text, decoded)) << text;
    }
}

}  // namespace
}  // namespace quor::test
