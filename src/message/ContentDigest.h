// A fast 64-bit digest of a run of bytes, to notice that a file changed
// between two reads of it: not a cryptographic hash, only a check that the
// bytes read the second time are those read the first time. The value
// depends on the bytes alone, never on how they were split between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quor {

class ContentDigest {
public:
    void Add(const void* bytes, size_t length);
    // The digest of every byte added so far, their count included.
    uint64_t Value() const;
    uint64_t Length() const { return length_; }

private:
    static constexpr size_t kLanes = 4;
    static constexpr size_t kStride = kLanes * 8;
    void Mix(const unsigned char* block);

    // Four independent lanes, so that the multiplications overlap.
    std::array<uint64_t, kLanes> lanes_{0x243F6A8885A308D3u, 0x13198A2E03707344u,
                                        0xA4093822299F31D0u, 0x082EFA98EC4E6C89u};
    std::array<unsigned char, kStride> pending_{};  // the bytes of a stride not yet whole
    size_t pendingLength_ = 0;
    uint64_t length_ = 0;
};

}  // namespace quor
