// The Content-Type of an attachment: its media type from the file name's
// extension, and for text the charset its bytes are in.
#pragma once

#include <string>
#include <string_view>

#include "message/TextCharsetDetector.h"
#include "text/Text.h"

namespace quor {

// The media type of a file called `title`, by its extension (what follows
// the last ".", not a leading one; ASCII letters, digits, "+", "-" and "_",
// compared without case): the system's table (the LookupContentType entry)
// when it names a type of the form "type/subtype" in MIME token characters,
// else the built-in table of common types, else
// "application/octet-stream". Types that Base64 may not carry (message/*,
// multipart/*) count as none. Lower case.
std::string MediaTypeOf(const tstring& title);

// The charset of a text file's `bytes` (TextCharsetDetector::Charset).
std::string TextCharsetOf(std::string_view bytes);

// The Content-Type value of a file of the media type `mediaType` whose bytes
// went through `text`: the type, and for a text/* type "; charset=" and the
// charset. (A reader of the file needs to scan its bytes only for a text
// type.)
std::string ContentTypeValue(std::string_view mediaType, const TextCharsetDetector& text);
bool IsTextType(std::string_view mediaType);

// The Content-Type value of an attachment called `title` with `bytes`:
// ContentTypeValue of MediaTypeOf(title) and the bytes.
std::string AttachmentContentType(const tstring& title, std::string_view bytes);

}  // namespace quor
