#include "message/WireHeader.h"

#include "message/EncodedWords.h"
#include "message/ExtendedParameter.h"
#include "message/HeaderFolding.h"
#include "message/HeaderText.h"
#include "message/QuotedString.h"
#include "platform/TextConversion.h"

namespace quor {
namespace {

// The longest first word that fits after any header name of this header
// ("Reply-To: " is the longest) on a line of 78.
constexpr size_t kFirstWordLength = kEncodedLineLength - 12;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// FoldedLine can break unstructured text only before blanks, so this run is the longest stretch
// that no fold can shorten.
size_t LongestRunWithoutBlanks(std::string_view text) {
    size_t longest = 0, run = 0;
    for (char c : text) {
        run = IsBlank(c) ? 0 : run + 1;
        if (run > longest) longest = run;
    }
    return longest;
}

// Appends `words` with one blank between them (the blank a reader drops).
void AppendWords(FoldedLine& line, const std::vector<std::string>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        // The blank and the word after it join into one piece, which lets the line fold before
        // each word but the first.
        if (i > 0) line.AppendText(" ");
        line.AppendAtom(words[i]);
    }
}

bool IsTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// An empty title is no token and is therefore written as "" in quotes.
bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!IsTokenChar(c)) return false;
    return true;
}

// `head` and "; " `parameter`, ended by CR LF; the parameter on a line of
// its own when the line would be longer than 78. A parameter value is never
// folded inside.
std::string ParameterLine(const std::string& head, const std::string& parameter) {
    if (head.size() + 2 + parameter.size() <= kEncodedLineLength)
        return head + "; " + parameter + "\r\n";
    return head + ";\r\n " + parameter + "\r\n";
}

}  // namespace

bool UnstructuredNeedsWords(std::string_view name, std::string_view value) {
    return NeedsEncodedWords(value) ||
           name.size() + LongestRunWithoutBlanks(value) > kMaxLineLength;
}

bool NameNeedsWords(std::string_view name) { return NeedsEncodedWords(name); }

WireHeaderWriter::WireHeaderWriter(WireCharset charset) : charset_(std::move(charset)) {}

void WireHeaderWriter::Unstructured(std::string_view name, std::string_view value) {
    FoldedLine line(name);
    if (UnstructuredNeedsWords(name, value)) {
        // The first word gets 78 - 12 = 66 characters, so after "Subject: " the line reaches 9 +
        // 66 = 75 at most, unless a single character needs more.
        AppendWords(line, EncodeWords(value, charset_, kFirstWordLength));
    } else {
        line.AppendText(value);
    }
    header_ += line.Fold(kEncodedLineLength);
}

void WireHeaderWriter::Addresses(std::string_view name, const std::vector<WireAddress>& addresses) {
    FoldedLine line(name);
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) {
            // The comma is written before the record is looked at, so a record with an empty
            // address still leaves its separator in the list.
            line.AppendAtom(",");
            line.AllowBreak();
        }
        const WireAddress& a = addresses[i];
        if (a.address.empty()) continue;
        const std::string bracketed = "<" + a.address + ">";
        if (a.name.empty()) {
            line.AppendAtom(a.address);
            continue;
        }
        const size_t first = a.name.find_first_not_of(" \t");
        // A name of blanks only has no core to quote or encode, and the slicing below needs a
        // valid `first`.
        if (first == std::string::npos) {
            line.AppendText(a.name);
            line.AppendAtom(bracketed);
            continue;
        }
        const size_t last = a.name.find_last_not_of(" \t");
        // The blanks are split off so that they stay outside quotes and encoded words: " Ann "
        // gives " ", "Ann" and " ".
        const std::string_view lead(a.name.data(), first);
        const std::string_view core(a.name.data() + first, last + 1 - first);
        const std::string_view trail(a.name.data() + last + 1, a.name.size() - last - 1);
        line.AppendText(lead);
        if (NameNeedsWords(core)) {
            // Readers do not decode words inside quotes, and quotes left inside a word would show
            // up as part of the name, so they are removed first.
            const std::string text = IsQuotedString(core) ? UnquoteString(core) : std::string(core);
            AppendWords(line, EncodeWords(text, charset_, kFirstWordLength));
            // A word needs a blank after it before the "<".
            line.AppendText(trail.empty() ? " " : trail);
        } else if (HasSpecials(core) && !IsQuotedString(core)) {
            // A long quoted name may fold at a blank inside its quotes; unfolding gives the same
            // string back.
            line.AppendText(QuoteString(core));
            line.AppendText(trail);
        } else {
            line.AppendText(core);
            line.AppendText(trail);
        }
        // The address joins the blanks before it into one piece, so a fold can fall before them
        // but not between them and the "<".
        line.AppendAtom(bracketed);
    }
    header_ += line.Fold(kEncodedLineLength);
}

void WireHeaderWriter::Line(std::string_view name, std::string_view value) {
    FoldedLine line(name);
    line.AppendText(value);
    header_ += line.Fold(kEncodedLineLength);
}

// Nothing is cleared, so calling this twice gives the same header.
std::string WireHeaderWriter::Finish() const { return header_ + "\r\n"; }

std::string AttachmentHeaderLines(std::string_view title, std::string_view contentType,
                                  const WireCharset& charset) {
    const bool ascii = IsAscii(title);
    const bool quotes = title.find_first_of("\"\\") != std::string_view::npos;
    const std::string type = "Content-Type: " + std::string(contentType);
    const std::string encoding = "Content-Transfer-Encoding: base64\r\n";
    const std::string disposition = "Content-Disposition: attachment";
    const WireCharset names = ascii ? WireCharset{"us-ascii", 20127} : charset;
    // `parameter` after `head` when a line holds it (with room for a ";"
    // after it when `more` follows), else `name` in RFC 2231 continuations.
    const auto lines = [&](const std::string& head, const char* name, const std::string& parameter,
                           bool more) {
        if (1 + parameter.size() + (more ? 1 : 0) <= kEncodedLineLength)
            return ParameterLine(head, parameter);
        return head + ExtendedParameter(name, title, names) + "\r\n";
    };
    if (ascii && !quotes) {
        const std::string value = IsToken(title) ? std::string(title) : QuoteString(title);
        return lines(type, "name", "name=" + value, false) + encoding +
               lines(disposition, "filename", "filename=" + value, false) + "\r\n";
    }
    std::string typeLines;
    if (ascii) {
        typeLines = lines(type, "name", "name=" + QuoteString(title), false);
    } else if (!quotes) {
        // Encoded words within quotes, as older readers expect, while they
        // fit one line; a longer name is continued as filename* is (readers
        // that take the words as the file name's bytes find none too long).
        const std::vector<std::string> words = EncodeWords(title, charset, kMaxEncodedWordLength);
        if (words.size() == 1 && 1 + 7 + words[0].size() <= kEncodedLineLength)
            typeLines = type + ";\r\n name=\"" + words[0] + "\"\r\n";
        else
            typeLines = type + ExtendedParameter("name", title, names) + "\r\n";
    } else {
        typeLines = type + ExtendedParameter("name", title, names) + "\r\n";
    }
    return typeLines + encoding + disposition + ExtendedParameter("filename", title, names) +
           "\r\n\r\n";
}

std::string MimePartHeader(const CSMTPAttachment& attachment, const WireCharset& charset,
                           bool afterLineEnd) {
    return (afterLineEnd ? "\r\n--" : "\r\n\r\n--") + ToWire(kMimeBoundary) + "\r\n" +
           AttachmentHeaderLines(ToWire(attachment.HeaderTitle()), attachment.ContentType(),
                                 charset);
}

}  // namespace quor
