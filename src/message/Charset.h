// The charset that the message's 8-bit wire text is in: its IANA name for the
// MIME labels, and where its characters begin, so that no encoder splits one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor {

struct WireCharset {
    std::string name;     // as written in charset= and in encoded words
    unsigned codePage{};  // the Windows code page the bytes are in
};

// The IANA name of a Windows code page: 1250 to 1258 "windows-125x", 874
// "windows-874", 932 "shift_jis", 936 "gbk", 949 "euc-kr", 950 "big5", 65001
// "utf-8"; any other "unknown-8bit".
std::string CharsetName(unsigned codePage);

// The charset of the build's text once it is on the wire: the ANSI code
// page's in the 8-bit build (UTF-8 on Linux), UTF-8 in the 16-bit build.
WireCharset MessageCharset();

// The bytes of the character that begins at text[at]: at least 1, never past
// the end of `text`. Lead bytes are told by the code page (UTF-8 and the four
// double-byte code pages; every other one has one byte per character).
size_t CharacterLength(const WireCharset& charset, std::string_view text, size_t at);

// Every byte is ASCII (below 0x80).
bool IsAscii(std::string_view text);

}  // namespace quor
