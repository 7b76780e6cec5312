// The table's cryptography entries against published vectors (the FIPS 180
// "abc" digests, RFC 4231 and RFC 2202 HMACs, RFC 6070 and RFC 7914 PBKDF2)
// and empty inputs: libcrypto on Linux, bcrypt.dll on Windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/SystemCalls.h"

namespace quor::test {
namespace {

using sys::HashAlgorithm;

// Two digits per byte, high nibble first: 0x5A gives "5a". The bytes must be unsigned, since a
// negative char shifted right would index before the table.
std::string Hex(const unsigned char* bytes, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// Plain and keyed hashes share one table, and the loop picks the entry to call from `keyed`.
TEST(SystemCallsCryptoTest, HashDataAndHmacDataGiveThePublishedDigests) {
    const struct {
        HashAlgorithm algorithm;
        std::string key;  // empty with `keyed` false: a plain digest
        // An empty key is valid for an HMAC, so the key's length cannot tell the two kinds apart.
        // The last row is an HMAC with both key and data empty, and without this flag it would run
        // as a plain digest.
        bool keyed;
        std::string data;
        const char* hex;
    } cases[] = {
        {HashAlgorithm::Md5, "", false, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {HashAlgorithm::Sha1, "", false, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlgorithm::Sha256, "", false, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::Sha256, "", false, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgorithm::Md5, std::string(20, '\x0b'), true, "Hi There",
         "5ccec34ea9656392457fa1ac27f08fbc"},
        {HashAlgorithm::Sha1, std::string(20, '\x0b'), true, "Hi There",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {HashAlgorithm::Sha256, std::string(20, '\x0b'), true, "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        // A key longer than the block is hashed first.
        {HashAlgorithm::Sha256, std::string(131, '\xaa'), true,
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {HashAlgorithm::Sha256, "", true, "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    const auto& calls = sys::SystemCalls();
    for (const auto& c : cases) {
        // One byte longer than the largest digest, so the marker at index DigestSize stays inside
        // the array for the longest algorithm too.
        unsigned char out[sys::kMaxDigestSize + 1] = {};
        // The marker sits just behind the digest. For SHA-1 that is out[20], and a call that
        // writes more than its 20 bytes changes it.
        out[sys::DigestSize(c.algorithm)] = 0x5A;
        const bool done =
            c.keyed ? calls.HmacData(c.algorithm, c.key.data(), c.key.size(), c.data.data(),
                                     c.data.size(), out)
                    : calls.HashData(c.algorithm, c.data.data(), c.data.size(), out);
        // The expected digest is the failure message because the rows have no name of their own.
        ASSERT_TRUE(done) << c.hex;
        EXPECT_EQ(Hex(out, sys::DigestSize(c.algorithm)), c.hex);
        EXPECT_EQ(out[sys::DigestSize(c.algorithm)], 0x5A) << "wrote past the digest";
    }
}

// The rows vary hash, password length, iteration count and key length, and the call after the loop
// covers the refused case.
TEST(SystemCallsCryptoTest, DeriveKeyPbkdf2GivesThePublishedKeys) {
    const struct {
        HashAlgorithm algorithm;
        std::string password;
        std::string salt;
        sys::Dword iterations;
        const char* hex;
    } cases[] = {
        {HashAlgorithm::Sha1, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {HashAlgorithm::Sha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt",
         4096, "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {HashAlgorithm::Sha256, "password", "salt", 4096,
         "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        {HashAlgorithm::Sha256, "", "salt", 1,
         "f135c27993baf98773c5cdb40a5706ce6a345cde61b000a67858650cd6a324d7"},
    };
    for (const auto& c : cases) {
        // The key length asked for comes from the expected text, two digits to a byte. The
        // 50-digit SHA-1 row asks for 25 bytes, more than one 20-byte SHA-1 output, so the
        // derivation has to run a second block and cut it short.
        std::vector<unsigned char> key(std::string(c.hex).size() / 2);
        ASSERT_TRUE(sys::SystemCalls().DeriveKeyPbkdf2(c.algorithm, c.password.data(),
                                                       c.password.size(), c.salt.data(),
                                                       c.salt.size(), c.iterations, key.data(),
                                                       key.size()))
            << c.hex;
        EXPECT_EQ(Hex(key.data(), key.size()), c.hex);
    }
    unsigned char key[32];
    // An iteration count of 0 must be refused, not treated as 1. The buffer can stay uninitialised
    // because nothing reads it afterwards.
    EXPECT_FALSE(sys::SystemCalls().DeriveKeyPbkdf2(HashAlgorithm::Sha256, "pw", 2, "salt", 4, 0,
                                                    key, sizeof key));
}

}  // namespace
}  // namespace quor::test
