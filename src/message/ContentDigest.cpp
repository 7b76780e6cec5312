#include "message/ContentDigest.h"

#include <algorithm>
#include <cstring>

namespace quor {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;

uint64_t Load64(const unsigned char* p) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];  // little-endian on every host
    return word;
}

uint64_t Finalize(uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53u;
    h ^= h >> 33;
    return h;
}

}  // namespace

void ContentDigest::Mix(const unsigned char* block) {
    for (size_t lane = 0; lane < kLanes; ++lane) {
        uint64_t h = lanes_[lane] ^ Load64(block + 8 * lane);
        h *= kMultiplier;
        lanes_[lane] = h ^ (h >> 29);
    }
}

void ContentDigest::Add(const void* bytes, size_t length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    length_ += length;
    if (pendingLength_ > 0) {
        const size_t taken = std::min(length, kStride - pendingLength_);
        std::memcpy(pending_.data() + pendingLength_, p, taken);
        pendingLength_ += taken;
        p += taken;
        length -= taken;
        if (pendingLength_ < kStride) return;
        Mix(pending_.data());
        pendingLength_ = 0;
    }
    for (; length >= kStride; p += kStride, length -= kStride) Mix(p);
    std::memcpy(pending_.data(), p, length);
    pendingLength_ = length;
}

uint64_t ContentDigest::Value() const {
    uint64_t h = length_ * kMultiplier;
    for (const uint64_t lane : lanes_) h = Finalize(h ^ lane) * kMultiplier;
    for (size_t i = 0; i < pendingLength_; ++i) h = (h ^ pending_[i]) * 0x100000001B3u;
    return Finalize(h);
}

}  // namespace quor
