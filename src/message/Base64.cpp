#include "message/Base64.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quor {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes per 76-character line.
constexpr size_t kLineBytes = 57;
constexpr size_t kLineGroups = kLineBytes / 3;

// The two Base64 characters of every 12-bit value as they lie in memory (the
// first at the lower address), so that one lookup gives half a group.
struct PairTable {
    uint16_t pairs[4096];
};

constexpr PairTable MakePairTable() {
    PairTable table{};
    for (unsigned i = 0; i < 4096; ++i) {
        const auto first = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
        const auto second = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i & 63]));
        table.pairs[i] = std::endian::native == std::endian::little
                             ? static_cast<uint16_t>(first | (second << 8))
                             : static_cast<uint16_t>((first << 8) | second);
    }
    return table;
}

constexpr PairTable kPairs = MakePairTable();

inline uint64_t Pair(uint64_t index) { return kPairs.pairs[index & 0xFFF]; }

// Three bytes into four characters.
inline void EncodeGroup(const unsigned char* in, char* out) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | uint32_t{in[2]};
    const auto first = static_cast<uint16_t>(Pair(v >> 12)),
               second = static_cast<uint16_t>(Pair(v));
    std::memcpy(out, &first, 2);
    std::memcpy(out + 2, &second, 2);
}

// Six bytes into eight characters, with one 8-byte load and one 8-byte store.
// The load reads two bytes past the six, which must be there to read.
inline void EncodeSixOfEight(const unsigned char* in, char* out) {
    uint64_t v;
    std::memcpy(&v, in, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    v >>= 16;  // the six bytes, first one highest
    uint64_t text;
    if constexpr (std::endian::native == std::endian::little) {
        text = Pair(v >> 36) | (Pair(v >> 24) << 16) | (Pair(v >> 12) << 32) | (Pair(v) << 48);
    } else {
        text = (Pair(v >> 36) << 48) | (Pair(v >> 24) << 32) | (Pair(v >> 12) << 16) | Pair(v);
    }
    std::memcpy(out, &text, 8);
}

// One whole line: 57 bytes into 76 characters and CR LF. Every load stays
// within the line's 57 bytes (the last 8-byte load ends at byte 55), and
// every store follows the loads of the bytes it may cover.
inline void EncodeLine(const unsigned char* in, char* out) {
    for (size_t i = 0; i < kLineGroups / 2; ++i) EncodeSixOfEight(in + 6 * i, out + 8 * i);
    EncodeGroup(in + 54, out + 72);
    out[76] = '\r';
    out[77] = '\n';
}

// Encodes `lines` whole lines with EncodeLine.
void EncodeLinesScalar(const unsigned char* in, size_t lines, char* out) {
    for (size_t line = 0; line < lines; ++line, in += kLineBytes, out += 78) EncodeLine(in, out);
}

#if defined(__x86_64__) || defined(__i386__)
#define QUOR_BASE64_SSSE3 1

// Twelve bytes into sixteen characters with SSSE3: the bytes spread to one
// 32-bit lane per group, the four 6-bit values cut out with two multiplies,
// and each value turned into its character by adding the offset of its
// alphabet range. Loads 16 bytes (the last four unused), stores 16.
__attribute__((target("ssse3"))) inline void EncodeTwelveSsse3(const unsigned char* in, char* out) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    v = _mm_shuffle_epi8(v, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m128i high =
        _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
    const __m128i low =
        _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);  // one 6-bit value per byte
    // 0..25 'A'.., 26..51 'a'.., 52..61 '0'.., 62 '+', 63 '/': a range number
    // per value (0 for A-Z, 1 for a-z, 2..11 for the digits and signs), then
    // the offset of that range.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i offsets =
        _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m128i text = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
}

// EncodeLinesScalar with four SSSE3 steps per line (48 bytes, 64
// characters) and three groups. Every load stays within the line (the last
// 16-byte load ends at byte 51), and every store follows the loads of the
// bytes it may cover.
__attribute__((target("ssse3"))) void EncodeLinesSsse3(const unsigned char* in, size_t lines,
                                                       char* out) {
    for (size_t line = 0; line < lines; ++line, in += kLineBytes, out += 78) {
        for (int step = 0; step < 4; ++step) EncodeTwelveSsse3(in + 12 * step, out + 16 * step);
        for (int group = 0; group < 3; ++group)
            EncodeGroup(in + 48 + 3 * group, out + 64 + 4 * group);
        out[76] = '\r';
        out[77] = '\n';
    }
}
#endif

using LinesEncoder = void (*)(const unsigned char* in, size_t lines, char* out);

// The encoder of whole lines: with SSSE3 where the processor has it.
LinesEncoder BestLinesEncoder() {
#if QUOR_BASE64_SSSE3
    if (__builtin_cpu_supports("ssse3")) return EncodeLinesSsse3;
#endif
    return EncodeLinesScalar;
}

// `rest` bytes as one run of characters, "=" filling the last group; gives
// the end of the text.
char* EncodeRun(const unsigned char* in, size_t rest, char* out) {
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
        default: break;
    }
    return out;
}

// The whole lines with `encodeLines`, then the last, short line, its
// terminator and the NUL.
size_t EncodeWith(LinesEncoder encodeLines, const unsigned char* in, size_t length, char* out) {
    char* const start = out;
    const size_t lines = length / kLineBytes;
    encodeLines(in, lines, out);
    out = EncodeRun(in + lines * kLineBytes, length - lines * kLineBytes, out + lines * 78);
    out[0] = '\r';
    out[1] = '\n';
    out[2] = '\0';
    return static_cast<size_t>(out + 2 - start);
}

}  // namespace

int64_t Base64BufferSize(int64_t length) {
    const int64_t chars = 4 * ((length + 2) / 3);
    return chars + (chars * 2) / 76 + 3;
}

size_t EncodeBase64Lines(const unsigned char* in, size_t length, char* out) {
    // Chosen per call (a test of a flag the runtime set at load): a local
    // static's guard would go through the thread runtime, which then holds a
    // TLS index that FreeLibrary never gives back.
    return EncodeWith(BestLinesEncoder(), in, length, out);
}

size_t EncodeBase64LinesPortable(const unsigned char* in, size_t length, char* out) {
    return EncodeWith(EncodeLinesScalar, in, length, out);
}

size_t Base64Length(size_t length) { return 4 * ((length + 2) / 3); }

size_t EncodeBase64Unbroken(const unsigned char* in, size_t length, char* out) {
    return static_cast<size_t>(EncodeRun(in, length, out) - out);
}

namespace {

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool DecodeBase64Unbroken(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    out.reserve(text.size() / 4 * 3);
    for (size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        size_t padding = 0;
        if (last && text[at + 3] == '=') padding = text[at + 2] == '=' ? 2 : 1;
        uint32_t group = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int value = i >= 4 - padding ? 0 : Base64Value(text[at + i]);
            if (value < 0) return false;
            group = group << 6 | static_cast<uint32_t>(value);
        }
        // The bits after the last whole byte must be zero (RFC 4648 3.5).
        if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
            return false;
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
    }
    return true;
}

}  // namespace quor
