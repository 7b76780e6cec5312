// Base64 (RFC 2045) in lines of 76 characters, for attachments, and in one
// unbroken run (RFC 4648), for AUTH; and the strict decoder of AUTH's
// challenges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

// Characters EncodeBase64Lines needs for `length` bytes, NUL included:
// A + 2A/76 + 3 with A = 4 * ((length + 2) / 3). At most two more than it
// writes.
int64_t Base64BufferSize(int64_t length);

// Encodes `length` bytes of `in` into `out`, which has room for
// Base64BufferSize(length) characters: lines of 76 characters, each line (the
// last included) ended by CR LF, then a NUL. Returns the characters written,
// NUL excluded. No argument checks.
//
// The input may also lie at the end of `out` itself, in the last `length`
// characters of a buffer of Base64BufferSize(length): the text then replaces
// the input from the front, and never reaches a byte not yet read. The text
// grows by 21 characters per line, and the room for the terminators and the
// NUL keeps it behind the input to the end.
//
// On x86 processors with SSSE3 most of each line is encoded 12 bytes at a
// time with vector instructions; elsewhere by EncodeBase64LinesPortable.
size_t EncodeBase64Lines(const unsigned char* in, size_t length, char* out);

// The same text as EncodeBase64Lines, with plain integer code only: a line
// per step, six bytes at a time through a table of character pairs.
size_t EncodeBase64LinesPortable(const unsigned char* in, size_t length, char* out);

// Characters EncodeBase64Unbroken writes for `length` bytes.
size_t Base64Length(size_t length);

// Encodes `length` bytes of `in` into `out`, which has room for
// Base64Length(length) characters, as one run: no line ends, no NUL.
// Returns the characters written.
size_t EncodeBase64Unbroken(const unsigned char* in, size_t length, char* out);

// Decodes one unbroken run of RFC 4648 Base64 (with its "=" padding, no white
// space) into `out`, replacing what it held. False for any other text: a
// character outside the alphabet, a length that is not a multiple of 4,
// padding anywhere but at the end, or bits left over that are not zero.
bool DecodeBase64Unbroken(std::string_view text, std::string& out);

}  // namespace quor
