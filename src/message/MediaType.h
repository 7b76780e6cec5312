// The Content-Type of an attachment: its media type from the file name's
// extension, and for text the charset its bytes are in.
#pragma once

#include <string>
#include <string_view>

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

// The charset of a text file's `bytes`: "us-ascii" when all are ASCII,
// "utf-16" after a UTF-16 byte order mark, "utf-8" when they are well-formed
// UTF-8, else the system's ANSI code page's charset (CharsetName(GetACP()),
// the code page Windows programs write text in) unless that is UTF-8, which
// the bytes are not: then "unknown-8bit".
std::string TextCharsetOf(std::string_view bytes);

// The Content-Type value of an attachment called `title` with `bytes`:
// MediaTypeOf, and for a text/* type "; charset=" TextCharsetOf.
std::string AttachmentContentType(const tstring& title, std::string_view bytes);

}  // namespace quor
