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

tstring JoinDisplayForms(const CSMTPAddressList& list) {
    tstring joined;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) joined += QT(',');
        joined += list[i].FormatDisplay();
    }
    return joined;
}

// The address in UTF-8 whatever the build: one that is not ASCII goes out
// only with SMTPUTF8, whose header fields are UTF-8 (RFC 6532).
WireAddress ToWireAddress(const CSMTPAddress& address) {
    return {ToWire(SingleLineText(address.FriendlyName)),
            ToUtf8(SingleLineText(address.EmailAddress))};
}

std::vector<WireAddress> ToWireAddresses(const CSMTPAddressList& list) {
    std::vector<WireAddress> addresses;
    addresses.reserve(list.size());
    for (const CSMTPAddress& address : list) addresses.push_back(ToWireAddress(address));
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

void AppendHeaderLine(tstring& header, tstring_view name, tstring_view value) {
    header += name;
    header += SingleLineText(value);
    header += QT("\r\n");
}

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

tstring CSMTPMessage::FormatHeader() const {
    const std::string body = ToWire(Body);
    tstring header;
    AppendHeaderLine(header, QT("From: "), From.FormatDisplay());
    AppendHeaderLine(header, QT("To: "), JoinDisplayForms(To));
    if (!Cc.empty()) AppendHeaderLine(header, QT("Cc: "), JoinDisplayForms(Cc));
    AppendHeaderLine(header, QT("Subject: "), Subject);
    AppendHeaderLine(header, QT("Date: "), DateText());
    if (!MessageID.empty())
        AppendHeaderLine(header, QT("Message-ID: "), QT("<") + MessageID + QT(">"));
    AppendHeaderLine(header, QT("X-Mailer: "), XMailer);
    if (!ReplyTo.EmailAddress.empty())
        AppendHeaderLine(header, QT("Reply-To: "), ReplyTo.FormatDisplay());
    for (const std::string& line : MimeLines(body, false)) header += FromWire(line) + QT("\r\n");
    header += QT("\r\n");
    return header;
}

std::string CSMTPMessage::FormatWireHeader() const {
    const WireCharset charset = MessageCharset();
    WireHeaderWriter header(charset);
    header.Addresses("From: ", {ToWireAddress(From)});
    header.Addresses("To: ", ToWireAddresses(To));
    if (!Cc.empty()) header.Addresses("Cc: ", ToWireAddresses(Cc));
    header.Unstructured("Subject: ", ToWire(SingleLineText(Subject)));
    header.Line("Date: ", ToWire(DateText()));
    if (!MessageID.empty()) {
        // Appended, not "<" + ...: gcc 12 at -O3 warns of an overlap (-Wrestrict) in the latter.
        std::string id(1, '<');
        id += ToWire(SingleLineText(MessageID));
        id += '>';
        header.Line("Message-ID: ", id);
    }
    header.Line("X-Mailer: ", ToWire(SingleLineText(XMailer)));
    if (!ReplyTo.EmailAddress.empty()) header.Addresses("Reply-To: ", {ToWireAddress(ReplyTo)});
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
            {Kind::PartHeader,
             MimePartHeader(ToWire(Attachments[k].HeaderTitle()), charset, k == 0 && lineEnded),
             k});
        pieces.push_back({Kind::PartBody, {}, k});
    }
    pieces.push_back({Kind::ClosingDelimiter, ToWire(MimeClosingDelimiter())});
    return pieces;
}

std::string CSMTPMessage::BodyCharset() const { return BodyCharset(ToWire(Body)); }

std::string CSMTPMessage::BodyCharset(std::string_view body) const {
    return IsAscii(body) ? "us-ascii" : MessageCharset().name;
}

bool CSMTPMessage::BodyIsEncoded(std::string_view body) const {
    return !Attachments.empty() || !IsAscii(body) || LongestLine(body) > kMaxLineLength ||
           HeaderNeedsEncodedWords();
}

bool CSMTPMessage::HeaderNeedsEncodedWords() const {
    const auto nameNeedsWords = [](const CSMTPAddress& a) {
        return !a.EmailAddress.empty() && NameNeedsWords(ToWire(SingleLineText(a.FriendlyName)));
    };
    return UnstructuredNeedsWords("Subject: ", ToWire(SingleLineText(Subject))) ||
           nameNeedsWords(From) || std::any_of(To.begin(), To.end(), nameNeedsWords) ||
           std::any_of(Cc.begin(), Cc.end(), nameNeedsWords) ||
           (!ReplyTo.EmailAddress.empty() && nameNeedsWords(ReplyTo));
}

std::vector<std::string> CSMTPMessage::MimeLines(std::string_view body, bool wire) const {
    if (!Attachments.empty())
        return {"MIME-Version: 1.0", std::string(wire ? "Content-Type" : "Content-type") +
                                         ": multipart/mixed; boundary=\"" + ToWire(kMimeBoundary) +
                                         "\""};
    if (!BodyIsEncoded(body)) return {};
    return {"MIME-Version: 1.0", "Content-Type: text/plain; charset=" + BodyCharset(body),
            "Content-Transfer-Encoding: quoted-printable"};
}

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
