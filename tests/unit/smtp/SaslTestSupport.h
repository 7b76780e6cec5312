// For the login tests: the system's random bytes replaced by chosen ones,
// so that a SCRAM client nonce is known in advance.
#pragma once

#include <cstring>
#include <string>

#include "message/Base64.h"
#include "platform/SystemCalls.h"
#include "support/ScopedSystemCall.h"

namespace quor::test {

// RtlGenRandom gives the bytes whose Base64 is `nonce` (a multiple of 4
// characters, no padding), repeated as often as asked; or fails.
struct ChosenRandom {
    static inline std::string s_bytes;
    static inline bool s_fails = false;
    explicit ChosenRandom(const std::string& nonce, bool fails = false) {
        DecodeBase64Unbroken(nonce, s_bytes);
        s_fails = fails;
    }
    // The nonce's length in bytes, for the client that takes it.
    size_t Size() const { return s_bytes.size(); }
    ScopedSystemCall<bool(void*, sys::Dword)> replace{
        &sys::SystemCallTable::RtlGenRandom, [](void* buffer, sys::Dword length) {
            if (s_fails || s_bytes.empty()) return false;
            auto* out = static_cast<char*>(buffer);
            for (sys::Dword i = 0; i < length; ++i) out[i] = s_bytes[i % s_bytes.size()];
            return true;
        }};
};

}  // namespace quor::test
