// The cryptography entries on Linux: one-shot calls of libcrypto (OpenSSL 3),
// whose default provider has MD5, SHA-1 and SHA-256.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

#include "platform/unix/UnixCalls.h"

namespace quor::sys::unix_impl {
namespace {

// Maps the algorithm to libcrypto's static descriptor, which nobody frees; null tells the three
// callers below to return false before libcrypto is called.
const EVP_MD* Digest(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Md5:
            return EVP_md5();
        case HashAlgorithm::Sha1:
            return EVP_sha1();
        case HashAlgorithm::Sha256:
            return EVP_sha256();
    }
    return nullptr;
}

// libcrypto takes an empty input only with a pointer that is not null.
const unsigned char* Bytes(const void* data) {
    // Static, so its address outlives the call. It is one byte long: a null `data` must come with
    // length 0.
    static const unsigned char kNone = 0;
    return data ? static_cast<const unsigned char*>(data) : &kNone;
}

}  // namespace

// `digest` must have room for the whole digest (16 bytes for MD5, 20 for SHA-1, 32 for SHA-256),
// since the length is compared only after the write.
bool HashData(HashAlgorithm algorithm, const void* data, size_t length, unsigned char* digest) {
    const EVP_MD* md = Digest(algorithm);
    unsigned int written = 0;
    return md && EVP_Digest(Bytes(data), length, digest, &written, md, nullptr) == 1 &&
           written == DigestSize(algorithm);
}

bool HmacData(HashAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
              size_t length, unsigned char* mac) {
    const EVP_MD* md = Digest(algorithm);
    // HMAC takes the key length as an int but the data length as a size_t, so only the key needs
    // the limit.
    if (!md || keyLength > INT_MAX) return false;
    unsigned int written = 0;
    return HMAC(md, Bytes(key), static_cast<int>(keyLength), Bytes(data), length, mac,
                &written) != nullptr &&
           written == DigestSize(algorithm);
}

bool DeriveKeyPbkdf2(HashAlgorithm algorithm, const void* password, size_t passwordLength,
                     const void* salt, size_t saltLength, Dword iterations, unsigned char* key,
                     size_t keyLength) {
    const EVP_MD* md = Digest(algorithm);
    // These values are cast to int below. A passwordLength of 4294967295 would become -1, which
    // OpenSSL takes as a request to measure the password with strlen.
    if (!md || iterations == 0 || iterations > INT_MAX || passwordLength > INT_MAX ||
        saltLength > INT_MAX || keyLength > INT_MAX)
        return false;
    // Fills exactly `keyLength` bytes of `key`, whatever the digest's size.
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(Bytes(password)),
                             static_cast<int>(passwordLength), Bytes(salt),
                             static_cast<int>(saltLength), static_cast<int>(iterations), md,
                             static_cast<int>(keyLength), key) == 1;
}

}  // namespace quor::sys::unix_impl
