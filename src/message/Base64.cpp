#include "message/Base64.h"

#include <cstring>

namespace quor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes per 76-character line.
constexpr size_t kLineBytes = 57;
constexpr size_t kLineGroups = kLineBytes / 3;

// The two Base64 characters of every 12-bit value, side by side, so that one
// lookup writes half a group.
struct PairTable {
    char pairs[4096 * 2];
};

constexpr PairTable MakePairTable() {
    PairTable table{};
    for (unsigned i = 0; i < 4096; ++i) {
        table.pairs[2 * i] = kAlphabet[i >> 6];
        table.pairs[2 * i + 1] = kAlphabet[i & 63];
    }
    return table;
}

constexpr PairTable kPairs = MakePairTable();

inline uint64_t LoadBigEndian48(const unsigned char* in) {
    return (uint64_t{in[0]} << 40) | (uint64_t{in[1]} << 32) | (uint64_t{in[2]} << 24) |
           (uint64_t{in[3]} << 16) | (uint64_t{in[4]} << 8) | uint64_t{in[5]};
}

inline void PutPair(char* out, uint64_t index) { std::memcpy(out, &kPairs.pairs[index * 2], 2); }

// Three bytes into four characters.
inline void EncodeGroup(const unsigned char* in, char* out) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | uint32_t{in[2]};
    PutPair(out, v >> 12);
    PutPair(out + 2, v & 0xFFF);
}

// Six bytes into eight characters.
inline void EncodeTwoGroups(const unsigned char* in, char* out) {
    const uint64_t v = LoadBigEndian48(in);
    PutPair(out, v >> 36);
    PutPair(out + 2, (v >> 24) & 0xFFF);
    PutPair(out + 4, (v >> 12) & 0xFFF);
    PutPair(out + 6, v & 0xFFF);
}

// One whole line: 57 bytes into 76 characters and CR LF.
inline void EncodeLine(const unsigned char* in, char* out) {
    for (size_t i = 0; i < kLineGroups / 2; ++i) EncodeTwoGroups(in + 6 * i, out + 8 * i);
    EncodeGroup(in + 54, out + 72);
    out[76] = '\r';
    out[77] = '\n';
}

}  // namespace

int64_t Base64BufferSize(int64_t length) {
    const int64_t chars = 4 * ((length + 2) / 3);
    return chars + (chars * 2) / 76 + 3;
}

size_t EncodeBase64Lines(const unsigned char* in, size_t length, char* out) {
    char* const start = out;
    const size_t lines = length / kLineBytes;
    for (size_t line = 0; line < lines; ++line) {
        EncodeLine(in, out);
        in += kLineBytes;
        out += 78;
    }
    const size_t rest = length - lines * kLineBytes;
    for (size_t group = 0; group < rest / 3; ++group) {
        EncodeGroup(in, out);
        in += 3;
        out += 4;
    }
    switch (rest % 3) {
        case 1:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[(in[0] & 0x03) << 4];
            out[2] = '=';
            out[3] = '=';
            out += 4;
            break;
        case 2:
            out[0] = kAlphabet[in[0] >> 2];
            out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
            out[2] = kAlphabet[(in[1] & 0x0F) << 2];
            out[3] = '=';
            out += 4;
            break;
        default:
            break;
    }
    out[0] = '\r';
    out[1] = '\n';
    out[2] = '\0';
    return static_cast<size_t>(out + 2 - start);
}

}  // namespace quor
