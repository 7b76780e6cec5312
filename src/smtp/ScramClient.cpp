/*
 * Runs the client's half of a SCRAM login as three calls that must come in order. ClientFirst
 * makes the nonce and keeps the bare first message, ClientFinal checks the server's reply against
 * that nonce, derives the keys and writes the proof, and VerifyServerFinal compares the server's
 * signature with the one ClientFinal stored. Each step returns false through Fail, and a later
 * success does not reset the recorded reason, so LastFailure() tells something only after a false.
 */
#include "smtp/ScramClient.h"

#include <array>
#include <cstring>

#include "message/Base64.h"

namespace quor {
namespace {

using Digest = std::array<unsigned char, sys::kMaxDigestSize>;

// The volatile pointer keeps the compiler from dropping these writes as dead stores to memory that
// is not read again.
void Wipe(void* data, size_t size) {
    volatile unsigned char* p = static_cast<unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

void Wipe(std::string& text) {
    Wipe(text.data(), text.size());
    text.clear();
}

// Digests that are wiped when they go.
struct SecretDigest {
    Digest bytes{};
    ~SecretDigest() { Wipe(bytes.data(), bytes.size()); }
};

std::string Base64(const unsigned char* bytes, size_t length) {
    std::string out(Base64Length(length), '\0');
    EncodeBase64Unbroken(bytes, length, out.data());
    return out;
}


// The value of the attribute `name` ("r" in "r=abc") at the front of
// `message`, which then moves past it and its comma.
bool TakeAttribute(std::string_view& message, char name, std::string_view& value) {
    if (message.size() < 2 || message[0] != name || message[1] != '=') return false;
    const size_t comma = message.find(',');
    // For "r=abc,s=x" the comma is at 5, so the value is the 3 characters from 2, "abc", and "s=x"
    // remains. The value may be empty and points into the caller's text.
    value = message.substr(2, comma == std::string_view::npos ? std::string_view::npos : comma - 2);
    message = comma == std::string_view::npos ? std::string_view() : message.substr(comma + 1);
    return true;
}

// A nonce is printable ASCII without ",".
bool IsNonce(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
        // 0x7E).
        if (c < 0x21 || c > 0x7E || c == ',') return false;
    }
    return true;
}

bool ParseIterations(std::string_view digits, unsigned long& count) {
    if (digits.empty() || digits.size() > 10) return false;
    count = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        count = count * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

}  // namespace

std::string SaslName(std::string_view name) {
    std::string out;
    // One pass over the input, so the "=" of an escape is not escaped again: "a=b,c" gives
    // "a=3Db=2Cc".
    for (const char c : name) {
        if (c == '=') {
            out += "=3D";
        } else if (c == ',') {
            out += "=2C";
        } else {
            out += c;
        }
    }
    return out;
}

ScramClient::ScramClient(sys::HashAlgorithm algorithm, size_t nonceBytes)
    : algorithm_(algorithm), nonceBytes_(nonceBytes) {}

// Covers an exchange that ended before VerifyServerFinal succeeded.
ScramClient::~ScramClient() { Wipe(serverSignature_); }

bool ScramClient::ClientFirst(std::string_view user, std::string& out) {
    std::string random(nonceBytes_, '\0');
    if (!sys::SystemCalls().RtlGenRandom(random.data(), static_cast<sys::Dword>(random.size())))
        return Fail(Failure::Random);
    clientNonce_ = Base64(reinterpret_cast<const unsigned char*>(random.data()), random.size());
    // Kept without the "n,," header because ClientFinal signs exactly this text.
    clientFirstBare_ = "n=" + SaslName(user) + ",r=" + clientNonce_;
    out = "n,," + clientFirstBare_;
    return true;
}

bool ScramClient::ClientFinal(std::string_view serverFirst, std::string_view password,
                              std::string& out) {
    std::string_view rest = serverFirst;
    std::string_view nonce, salt64, iterationText;
    // Tested first, as "m=" would otherwise be reported as Malformed by the check for "r=".
    if (rest.rfind("m=", 0) == 0) return Fail(Failure::Extension);
    if (TakeAttribute(rest, 'e', nonce)) {
        detail_.assign(nonce);
        return Fail(Failure::ServerError);
    }
    // The order r, s, i is fixed. Whatever follows "i=" is not interpreted, but is still signed as
    // part of serverFirst.
    if (!TakeAttribute(rest, 'r', nonce) || !TakeAttribute(rest, 's', salt64) ||
        !TakeAttribute(rest, 'i', iterationText) || !IsNonce(nonce))
        return Fail(Failure::Malformed);
    // The server must add something of its own, so an echo of the client nonce alone is refused
    // too.
    if (nonce.size() <= clientNonce_.size() || nonce.substr(0, clientNonce_.size()) != clientNonce_)
        return Fail(Failure::NonceMismatch);
    std::string salt;
    if (!DecodeBase64Unbroken(salt64, salt) || salt.empty()) return Fail(Failure::Malformed);
    unsigned long iterations = 0;
    if (!ParseIterations(iterationText, iterations)) return Fail(Failure::Malformed);
    // Checked before the derivation, whose cost grows with the count.
    if (iterations == 0 || iterations > kMaxIterations) return Fail(Failure::Iterations);

    const sys::SystemCallTable& calls = sys::SystemCalls();
    const size_t size = sys::DigestSize(algorithm_);
    SecretDigest salted, clientKey, storedKey, clientSignature, serverKey, serverSignature;
    // "biws" is Base64 of "n,,", so it has to change together with the header ClientFirst sends.
    const std::string withoutProof = "c=biws,r=" + std::string(nonce);
    const std::string authMessage =
        clientFirstBare_ + "," + std::string(serverFirst) + "," + withoutProof;
    constexpr std::string_view kClientKey = "Client Key";
    constexpr std::string_view kServerKey = "Server Key";
    // The order matters: each call feeds on earlier results, and || stops at the first failure.
    if (!calls.DeriveKeyPbkdf2(algorithm_, password.data(), password.size(), salt.data(),
                               salt.size(), static_cast<sys::Dword>(iterations),
                               salted.bytes.data(), size) ||
        !calls.HmacData(algorithm_, salted.bytes.data(), size, kClientKey.data(),
                        kClientKey.size(), clientKey.bytes.data()) ||
        !calls.HashData(algorithm_, clientKey.bytes.data(), size, storedKey.bytes.data()) ||
        !calls.HmacData(algorithm_, storedKey.bytes.data(), size, authMessage.data(),
                        authMessage.size(), clientSignature.bytes.data()) ||
        !calls.HmacData(algorithm_, salted.bytes.data(), size, kServerKey.data(),
                        kServerKey.size(), serverKey.bytes.data()) ||
        !calls.HmacData(algorithm_, serverKey.bytes.data(), size, authMessage.data(),
                        authMessage.size(), serverSignature.bytes.data()))
        return Fail(Failure::Crypto);
    // The proof goes into clientKey in place: ClientKey XOR ClientSignature.
    for (size_t i = 0; i < size; ++i) clientKey.bytes[i] ^= clientSignature.bytes[i];
    Wipe(serverSignature_);
    serverSignature_ = Base64(serverSignature.bytes.data(), size);
    // Reserving room for ",p=" and the proof first means that no reallocation leaves a copy of the
    // proof behind.
    out.reserve(withoutProof.size() + 3 + Base64Length(size));
    out.assign(withoutProof).append(",p=");
    const size_t at = out.size();
    out.resize(at + Base64Length(size));
    EncodeBase64Unbroken(clientKey.bytes.data(), size, out.data() + at);
    return true;
}

bool ScramClient::VerifyServerFinal(std::string_view serverFinal) {
    std::string_view value;
    if (TakeAttribute(serverFinal, 'e', value)) {
        detail_.assign(value);
        return Fail(Failure::ServerError);
    }
    // An empty signature means that ClientFinal has not succeeded or the signature was already
    // used up; without this test a bare "v=" would match it.
    if (serverSignature_.empty() || !TakeAttribute(serverFinal, 'v', value))
        return Fail(Failure::Malformed);
    // Compared in full whatever differs, so that the time says nothing.
    unsigned char differs = value.size() == serverSignature_.size() ? 0 : 1;
    // Stops at the shorter text; a difference in length is already recorded in differs.
    for (size_t i = 0; i < value.size() && i < serverSignature_.size(); ++i)
        differs |= static_cast<unsigned char>(value[i] ^ serverSignature_[i]);
    if (differs) return Fail(Failure::ServerSignature);
    Wipe(serverSignature_);
    return true;
}

}  // namespace quor
