// The digest that notices a changed file: the same for the same bytes however
// they are split, different when a byte or the length differs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "message/ContentDigest.h"

namespace quor {
namespace {

uint64_t DigestInPieces(const std::string& bytes, size_t piece) {
    ContentDigest digest;
    for (size_t at = 0; at < bytes.size(); at += piece)
        digest.Add(bytes.data() + at, std::min(piece, bytes.size() - at));
    return digest.Value();
}

TEST(ContentDigestTest, TheSameBytesGiveTheSameDigestHoweverTheyAreSplit) {
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37) % 256);
    const uint64_t whole = DigestInPieces(bytes, bytes.size());
    for (const size_t piece : {1, 3, 7, 31, 32, 33, 64, 999})
        EXPECT_EQ(DigestInPieces(bytes, piece), whole) << piece;
}

TEST(ContentDigestTest, AnyChangedByteOrLengthChangesTheDigest) {
    std::string bytes(100, 'a');
    const uint64_t original = DigestInPieces(bytes, 100);
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        changed[at] = 'b';
        EXPECT_NE(DigestInPieces(changed, 100), original) << at;
    }
    // Trailing zero bytes count: a file that grew by zeros is another file.
    EXPECT_NE(DigestInPieces(bytes + std::string(1, '\0'), 101), original);
    EXPECT_NE(DigestInPieces(std::string(32, '\0'), 32), DigestInPieces(std::string(64, '\0'), 64));
    EXPECT_NE(ContentDigest().Value(), DigestInPieces(std::string(1, '\0'), 1));
}

}  // namespace
}  // namespace quor
