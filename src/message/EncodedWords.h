// RFC 2047 encoded words, for a Subject or a display name that plain ASCII
// cannot carry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "message/Charset.h"

namespace quor {

// The longest encoded word (RFC 2047 section 2).
inline constexpr size_t kMaxEncodedWordLength = 75;

// Whether `text` must be written as encoded words: it holds a byte outside
// ASCII, a control character other than the tab (C0 or DEL, which RFC 5322
// allows in no header), or something a reader would take for an encoded
// word ("=?...?=").
bool NeedsEncodedWords(std::string_view text);

// `text`, bytes in `charset`, as encoded words: "=?charset?q?...?=" or
// "=?charset?b?...?=", whichever encoding is shorter for the whole text. The
// first word has at most `firstLength` characters, the others at most 75; no
// character is split over two words. Q encoding writes only letters, digits
// and "!*+-/" as they are (the set allowed in a phrase), a blank as "_" and
// everything else as "=XX". Adjacent words are meant to be written with one
// blank between them, which readers drop. Empty text gives no word.
std::vector<std::string> EncodeWords(std::string_view text, const WireCharset& charset,
                                     size_t firstLength = kMaxEncodedWordLength);

}  // namespace quor
