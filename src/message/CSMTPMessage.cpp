#include "message/CSMTPMessage.h"

#include <algorithm>
#include <string>

#include "diag/CEventLogReporter.h"
#include "message/CSMTPAddressUtils.h"
#include "message/Charset.h"
#include "message/DateText.h"
#include "message/HeaderFolding.h"
#include "message/HeaderText.h"
#include "message/QuotedPrintable.h"
#include "message/WireHeader.h"
#include "platform/TextConversion.h"

namespace quor {
namespace {

constexpr tchar kCr = QT('\r');
constexpr tchar kLf = QT('\n');

// The address in UTF-8 whatever the build: one that is not ASCII goes out
// only with SMTPUTF8, whose header fields are UTF-8 (RFC 6532).
WireAddress ToWireAddress(const CSMTPAddress& address) {
    // Line breaks are replaced before the conversion, so neither part can start a header line of
    // its own.
    return {ToWire(SingleLineText(address.FriendlyName)),
            ToUtf8(SingleLineText(address.EmailAddress))};
}

std::vector<const CSMTPAddress*> AddressesOf(const CSMTPAddressList& list) {
    std::vector<const CSMTPAddress*> addresses;
    addresses.reserve(list.size());
    for (const CSMTPAddress& address : list) addresses.push_back(&address);
    return addresses;
}

// The characters of the longest line as the data phase sends it, its line
// end not counted: a line that begins with "." goes out with a second one.
size_t LongestLine(std::string_view text) {
    size_t longest = 0;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find("\r\n", at), text.size());
        const size_t dot = at < text.size() && text[at] == '.' ? 1 : 0;
        longest = std::max(longest, end - at + dot);
        at = end + 2;
    }
    return longest;
}

void AppendHeaderLine(tstring& header, std::string_view name, tstring_view value) {
    header.append(name.begin(), name.end());
    header += SingleLineText(value);
    header += QT("\r\n");
}

// Returns `end` rather than null when nothing is found, so that AppendWireText can take the
// smaller of two results without a special case.
const tchar* FindUnit(const tchar* from, const tchar* end, tchar c) {
    const tchar* found = std::char_traits<tchar>::find(from, static_cast<size_t>(end - from), c);
    return found ? found : end;
}

// Appends `text` to `out` with every lone CR, lone LF and CR LF made CR LF.
// Returns true when `text` ended with a lone CR. One pass: each search
// resumes where the last one of its kind stopped.
bool AppendWireText(tstring_view text, tstring& out) {
    const tchar* p = text.data();
    const tchar* const end = p + text.size();
    const tchar* nextCr = FindUnit(p, end, kCr);
    const tchar* nextLf = FindUnit(p, end, kLf);
    for (;;) {
        if (nextCr < p) nextCr = FindUnit(p, end, kCr);
        if (nextLf < p) nextLf = FindUnit(p, end, kLf);
        const tchar* stop = std::min(nextCr, nextLf);
        out.append(p, stop);
        if (stop == end) return false;
        out += QT("\r\n");
        p = stop + 1;
        if (*stop == kCr) {
            if (p == end) return true;
            if (*p == kLf) ++p;
        }
    }
}

}  // namespace

CSMTPMessage::CSMTPMessage() : XMailer(QT("CSMTPConnection v1.21")) {}

CSMTPMessage::~CSMTPMessage() = default;

std::vector<CSMTPMessage::HeaderField> CSMTPMessage::HeaderFields() const {
    std::vector<HeaderField> fields;
    fields.push_back({"From: ", FieldKind::Addresses, {&From}, {}});
    fields.push_back({"To: ", FieldKind::Addresses, AddressesOf(To), {}});
    if (!Cc.empty()) fields.push_back({"Cc: ", FieldKind::Addresses, AddressesOf(Cc), {}});
    fields.push_back({"Subject: ", FieldKind::Unstructured, {}, Subject});
    fields.push_back({"Date: ", FieldKind::Plain, {}, DateText()});
    if (!MessageID.empty())
        fields.push_back({"Message-ID: ", FieldKind::Plain, {}, QT("<") + MessageID + QT(">")});
    fields.push_back({"X-Mailer: ", FieldKind::Plain, {}, XMailer});
    if (!ReplyTo.EmailAddress.empty())
        fields.push_back({"Reply-To: ", FieldKind::Addresses, {&ReplyTo}, {}});
    return fields;
}

tstring CSMTPMessage::FormatHeader() const {
    tstring header;
    for (const HeaderField& field : HeaderFields()) {
        if (field.kind != FieldKind::Addresses) {
            AppendHeaderLine(header, field.name, field.value);
            continue;
        }
        tstring joined;
        for (size_t i = 0; i < field.addresses.size(); ++i) {
            if (i > 0) joined += QT(',');
            joined += field.addresses[i]->FormatDisplay();
        }
        AppendHeaderLine(header, field.name, joined);
    }
    for (const std::string& line : MimeLines(ToWire(Body), false))
        header += FromWire(line) + QT("\r\n");
    header += QT("\r\n");
    return header;
}

std::string CSMTPMessage::FormatWireHeader() const {
    WireHeaderWriter header(MessageCharset());
    for (const HeaderField& field : HeaderFields()) {
        switch (field.kind) {
            case FieldKind::Addresses: {
                std::vector<WireAddress> addresses;
                addresses.reserve(field.addresses.size());
                for (const CSMTPAddress* address : field.addresses)
                    addresses.push_back(ToWireAddress(*address));
                header.Addresses(field.name, addresses);
                break;
            }
            case FieldKind::Unstructured:
                header.Unstructured(field.name, ToWire(SingleLineText(field.value)));
                break;
            case FieldKind::Plain:
                header.Line(field.name, ToWire(SingleLineText(field.value)));
                break;
        }
    }
    for (const std::string& line : MimeLines(ToWire(Body), true)) header.Line(line, "");
    return header.Finish();
}

std::string CSMTPMessage::WireBody() const {
    std::string body = ToWire(Body);
    return BodyIsEncoded(body) ? EncodeQuotedPrintable(body) : body;
}

std::vector<CSMTPMessage::WirePiece> CSMTPMessage::WirePieces() const {
    using Kind = WirePiece::Kind;
    std::vector<WirePiece> pieces;
    pieces.push_back({Kind::Header, FormatWireHeader()});
    if (Attachments.empty()) {
        pieces.push_back({Kind::Body, WireBody()});
        return pieces;
    }
    pieces.push_back({Kind::TextPartHeader, ToWire(MimeTextPartHeader(FromWire(BodyCharset())))});
    pieces.push_back({Kind::Body, WireBody()});
    // A body that ends with its own line end gets no second one before the
    // first delimiter.
    const std::string& body = pieces.back().text;
    const bool lineEnded = body.empty() || body.ends_with("\r\n");
    const WireCharset charset = MessageCharset();
    for (size_t k = 0; k < Attachments.size(); ++k) {
        pieces.push_back(
            {Kind::PartHeader, MimePartHeader(Attachments[k], charset, k == 0 && lineEnded), k});
        pieces.push_back({Kind::PartBody, {}, k});
    }
    pieces.push_back({Kind::ClosingDelimiter, ToWire(MimeClosingDelimiter())});
    return pieces;
}

std::string CSMTPMessage::BodyCharset() const { return BodyCharset(ToWire(Body)); }

std::string CSMTPMessage::BodyCharset(std::string_view body) const {
    return IsAscii(body) ? "us-ascii" : MessageCharset().name;
}

// The tests run from cheap to costly. An ASCII body with short lines is still encoded when a
// header field needs encoded words, which is what brings in the MIME-Version line for them.
bool CSMTPMessage::BodyIsEncoded(std::string_view body) const {
    return !Attachments.empty() || !IsAscii(body) || LongestLine(body) > kMaxLineLength ||
           HeaderNeedsEncodedWords();
}

bool CSMTPMessage::HeaderNeedsEncodedWords() const {
    // A name goes out only with its address (WireHeaderWriter::Addresses).
    const auto nameNeedsWords = [](const CSMTPAddress* a) {
        return !a->EmailAddress.empty() && NameNeedsWords(ToWire(SingleLineText(a->FriendlyName)));
    };
    for (const HeaderField& field : HeaderFields()) {
        switch (field.kind) {
            case FieldKind::Addresses:
                if (std::any_of(field.addresses.begin(), field.addresses.end(), nameNeedsWords))
                    return true;
                break;
            case FieldKind::Unstructured:
                if (UnstructuredNeedsWords(field.name, ToWire(SingleLineText(field.value))))
                    return true;
                break;
            case FieldKind::Plain: break;
        }
    }
    return false;
}

std::vector<std::string> CSMTPMessage::MimeLines(std::string_view body, bool wire) const {
    // With attachments the header names only the boundary; the charset and transfer encoding of
    // the text are not part of these lines.
    if (!Attachments.empty())
        return {"MIME-Version: 1.0", std::string(wire ? "Content-Type" : "Content-type") +
                                         ": multipart/mixed; boundary=\"" + ToWire(kMimeBoundary) +
                                         "\""};
    if (!BodyIsEncoded(body)) return {};
    return {"MIME-Version: 1.0", "Content-Type: text/plain; charset=" + BodyCharset(body),
            "Content-Transfer-Encoding: quoted-printable"};
}

// ReplyTo is not examined, as it is no part of the envelope. The pointer refers to a record inside
// this message, so it must not be kept across changes to the address lists.
const CSMTPAddress* CSMTPMessage::InternationalMailbox() const {
    if (CSMTPAddressUtils::IsInternational(From.EmailAddress)) return &From;
    for (const CSMTPAddressList* list : {&To, &Cc, &Bcc})
        for (const CSMTPAddress& address : *list)
            if (CSMTPAddressUtils::IsInternational(address.EmailAddress)) return &address;
    return nullptr;
}

int CSMTPMessage::ParseToRecipients(const tstring& text) {
    return CSMTPAddressUtils::ParseMultipleAddresses(text, To);
}

int CSMTPMessage::ParseCcRecipients(const tstring& text) {
    return CSMTPAddressUtils::ParseMultipleAddresses(text, Cc);
}

int CSMTPMessage::ParseBccRecipients(const tstring& text) {
    return CSMTPAddressUtils::ParseMultipleAddresses(text, Bcc);
}

int CSMTPMessage::AddAttachment(const CSMTPAttachment& attachment) {
    if (attachment.Title.empty()) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPMessage::AddAttachment: Attachment file name is empty."));
        return -1;
    }
    // The result is the size of the list. A reload that fails is reported by the copy itself and
    // does not show in this value.
    Attachments.push_back(attachment);
    return static_cast<int>(Attachments.size());
}

int CSMTPMessage::AddAttachment(CSMTPAttachment&& attachment) {
    if (attachment.Title.empty()) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPMessage::AddAttachment: Attachment file name is empty."));
        return -1;
    }
    Attachments.push_back(std::move(attachment));
    return static_cast<int>(Attachments.size());
}

void CSMTPMessage::SetBodyText(const tstring& text) {
    tstring body;
    body.reserve(text.size() + text.size() / 32 + 16);
    bodyEndsInLoneCr_ = AppendWireText(text, body);
    Body = std::move(body);
}

void CSMTPMessage::AppendBodyText(const tstring& text) {
    if (text.empty()) return;
    tstring_view piece(text);
    const bool bodyEndsLine = Body.empty() || Body.back() == kLf;
    if (bodyEndsInLoneCr_ && bodyEndsLine && piece.front() == kLf) piece.remove_prefix(1);
    const size_t needed = Body.size() + piece.size() + piece.size() / 32 + 16;
    if (Body.capacity() < needed) Body.reserve(std::max(needed, Body.capacity() * 2));
    bodyEndsInLoneCr_ = AppendWireText(piece, Body);
}

}  // namespace quor
