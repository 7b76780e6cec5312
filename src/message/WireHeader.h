// Header lines as they go on the wire: 8-bit text in the message's charset,
// with encoded words, quoted display names and folding where plain lines
// would lose or change what the host passed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message/CSMTPAttachment.h"
#include "message/Charset.h"

namespace quor {

// An address as wire text: the friendly name exactly as parsed (blanks
// included) and the address proper.
struct WireAddress {
    std::string name;
    std::string address;
};

// Whether an unstructured value (the Subject) must be written as encoded
// words: it needs them (NeedsEncodedWords), or a run without blanks is too
// long to fold within 998 characters after `name`.
bool UnstructuredNeedsWords(std::string_view name, std::string_view value);

// Whether a friendly name must be written as encoded words.
bool NameNeedsWords(std::string_view name);

// Builds the header line by line. Values carry no line breaks (the message
// makes each one a single line before it hands it over).
class WireHeaderWriter {
public:
    explicit WireHeaderWriter(WireCharset charset);

    // "Subject: ": as it stands, or as encoded words when
    // UnstructuredNeedsWords; folded at blanks past 78 characters.
    void Unstructured(std::string_view name, std::string_view value);
    // "From: ", "To: ", ...: the display forms joined by ",". A friendly
    // name that needs encoded words is written as encoded words (the content
    // of a quoted string, when it is one); one that holds specials and is
    // not one quoted string becomes one; blanks around a name stay outside
    // its quotes. An empty address gives an empty display form, a record
    // without a name the address alone.
    void Addresses(std::string_view name, const std::vector<WireAddress>& addresses);
    // Any other line: as it stands, folded at blanks past 78 characters.
    void Line(std::string_view name, std::string_view value);

    // The lines so far and the empty line that ends the header.
    std::string Finish() const;

private:
    WireCharset charset_;
    std::string header_;
};

// The header lines of an attachment part, ended by the empty line:
// "Content-Type: <contentType>; name=...", "Content-Transfer-Encoding:
// base64" (text types too: their line ends and bytes arrive as they are) and
// "Content-Disposition: attachment; filename=...". A title that is a MIME
// token stands bare, other ASCII titles are quoted strings; a parameter goes
// on a line of its own when its line would pass 78 characters, and one that
// no line of 78 holds is written as RFC 2231 continuations (name*0*=...,
// filename*0*=...). A title with bytes outside ASCII, or with a quote or
// backslash, gets an RFC 2231 filename* parameter; then name= is one encoded
// word within quotes (as older readers expect) for a name outside ASCII when
// its line holds it, the quoted string for an ASCII one, and name* for the
// others (some readers decode the words first and then cut the name at the
// quote; others take the words for the file name and find it too long).
std::string AttachmentHeaderLines(std::string_view title, std::string_view contentType,
                                  const WireCharset& charset);

// What opens the part of `attachment`: its delimiter line and
// AttachmentHeaderLines for its HeaderTitle (wire text) and ContentType. The
// delimiter's own line end comes first, after an empty line, or directly
// when `afterLineEnd` (the text before it already ends with a line end that
// is its own).
std::string MimePartHeader(const CSMTPAttachment& attachment, const WireCharset& charset,
                           bool afterLineEnd);

}  // namespace quor
