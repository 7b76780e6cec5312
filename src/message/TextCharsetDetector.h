// What charset a text file's bytes are in, told from the bytes as they are
// read, in pieces of any size: a file is read once, block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quor {

class TextCharsetDetector {
public:
    // The next `length` bytes of the text.
    void Add(const void* bytes, size_t length);

    // The charset of every byte added so far: "us-ascii" when all are ASCII
    // (none at all too), "utf-16" after a UTF-16 byte order mark, "utf-8"
    // when they are well-formed UTF-8 (no overlong form, surrogate or cut
    // character), else the system's ANSI code page's charset
    // (CharsetName(GetACP()), the code page Windows programs write text in)
    // unless that is UTF-8, which the bytes are not: then "unknown-8bit".
    // The same however the bytes were split between calls.
    std::string Charset() const;

private:
    unsigned char first_[2] = {};
    uint64_t length_ = 0;
    bool ascii_ = true;
    bool utf8_ = true;
    // The continuation bytes the current UTF-8 character still needs, and
    // the range its next byte must be in.
    int pending_ = 0;
    unsigned char low_ = 0x80, high_ = 0xBF;
};

}  // namespace quor
