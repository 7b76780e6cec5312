// The cryptography entries on Windows: the system's CNG (bcrypt.dll). Each
// call opens its algorithm provider and closes it again: a login makes a
// handful of calls, and PBKDF2's rounds dwarf the opening.
#include "platform/WindowsHeaders.h"

#include <bcrypt.h>

#include <cstddef>
#include <limits>

#include "platform/SystemCalls.h"

namespace quor::sys::win_crypto {
namespace {

const wchar_t* AlgorithmId(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Md5:
            return BCRYPT_MD5_ALGORITHM;
        case HashAlgorithm::Sha1:
            return BCRYPT_SHA1_ALGORITHM;
        case HashAlgorithm::Sha256:
            return BCRYPT_SHA256_ALGORITHM;
    }
    return nullptr;
}

constexpr size_t kMaxLength = std::numeric_limits<ULONG>::max();

bool Succeeded(NTSTATUS status) { return status >= 0; }

// CNG takes an empty input only with a pointer that is not null.
PUCHAR Bytes(const void* data) {
    static UCHAR s_none = 0;
    return data ? static_cast<PUCHAR>(const_cast<void*>(data)) : &s_none;
}

// An open algorithm provider, closed when it goes.
class Provider {
public:
    Provider(HashAlgorithm algorithm, ULONG flags) {
        const wchar_t* id = AlgorithmId(algorithm);
        if (id && !Succeeded(::BCryptOpenAlgorithmProvider(&handle_, id, nullptr, flags)))
            handle_ = nullptr;
    }
    ~Provider() {
        if (handle_) ::BCryptCloseAlgorithmProvider(handle_, 0);
    }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;
    BCRYPT_ALG_HANDLE Handle() const { return handle_; }

private:
    BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// A hash (or with a key, an HMAC) of `data` in one go.
bool Digest(HashAlgorithm algorithm, const void* key, size_t keyLength, bool keyed,
            const void* data, size_t length, unsigned char* out) {
    if (keyLength > kMaxLength || length > kMaxLength) return false;
    const Provider provider(algorithm, keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!provider.Handle()) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash object's memory is the provider's own (null, 0: Windows 7 and later).
    if (!Succeeded(::BCryptCreateHash(provider.Handle(), &hash, nullptr, 0,
                                      keyed ? Bytes(key) : nullptr,
                                      keyed ? static_cast<ULONG>(keyLength) : 0, 0)))
        return false;
    const bool done =
        Succeeded(::BCryptHashData(hash, Bytes(data), static_cast<ULONG>(length), 0)) &&
        Succeeded(::BCryptFinishHash(hash, out, static_cast<ULONG>(DigestSize(algorithm)), 0));
    ::BCryptDestroyHash(hash);
    return done;
}

}  // namespace

bool HashData(HashAlgorithm algorithm, const void* data, size_t length, unsigned char* digest) {
    return Digest(algorithm, nullptr, 0, false, data, length, digest);
}

bool HmacData(HashAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
              size_t length, unsigned char* mac) {
    return Digest(algorithm, key, keyLength, true, data, length, mac);
}

bool DeriveKeyPbkdf2(HashAlgorithm algorithm, const void* password, size_t passwordLength,
                     const void* salt, size_t saltLength, Dword iterations, unsigned char* key,
                     size_t keyLength) {
    if (iterations == 0 || passwordLength > kMaxLength || saltLength > kMaxLength ||
        keyLength > kMaxLength)
        return false;
    const Provider provider(algorithm, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return provider.Handle() &&
           Succeeded(::BCryptDeriveKeyPBKDF2(
               provider.Handle(), Bytes(password), static_cast<ULONG>(passwordLength),
               Bytes(salt), static_cast<ULONG>(saltLength), iterations, key,
               static_cast<ULONG>(keyLength), 0));
}

}  // namespace quor::sys::win_crypto
