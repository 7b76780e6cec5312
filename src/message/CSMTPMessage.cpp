#include "message/CSMTPMessage.h"

#include <algorithm>
#include <string>

#include "diag/CEventLogReporter.h"
#include "message/CSMTPAddressUtils.h"
#include "message/DateText.h"
#include "message/HeaderText.h"

namespace quor {
namespace {

constexpr tchar kCr = QT('\r');
constexpr tchar kLf = QT('\n');
constexpr tchar kDot = QT('.');

tstring JoinDisplayForms(const CSMTPAddressList& list) {
    tstring joined;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) joined += QT(',');
        joined += list[i].FormatDisplay();
    }
    return joined;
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

// Appends `text` to `out` as it goes on the wire: every lone CR, lone LF and
// CR LF becomes CR LF, and a "." that begins a line gets a second one in
// front. `atLineStart` says whether the first character begins a line.
// Returns true when `text` ended with a lone CR. One pass: each search
// resumes where the last one of its kind stopped.
bool AppendWireText(tstring_view text, bool atLineStart, tstring& out) {
    const tchar* p = text.data();
    const tchar* const end = p + text.size();
    const tchar* nextCr = FindUnit(p, end, kCr);
    const tchar* nextLf = FindUnit(p, end, kLf);
    for (;;) {
        if (atLineStart && p < end && *p == kDot) out += kDot;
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
        atLineStart = true;
    }
}

}  // namespace

CSMTPMessage::CSMTPMessage() : XMailer(QT("CSMTPConnection v1.21")) {}

CSMTPMessage::~CSMTPMessage() = default;

tstring CSMTPMessage::FormatHeader() const {
    tstring header;
    AppendHeaderLine(header, QT("From: "), From.FormatDisplay());
    AppendHeaderLine(header, QT("To: "), JoinDisplayForms(To));
    if (!Cc.empty()) AppendHeaderLine(header, QT("Cc: "), JoinDisplayForms(Cc));
    AppendHeaderLine(header, QT("Subject: "), Subject);
    AppendHeaderLine(header, QT("Date: "), DateText());
    AppendHeaderLine(header, QT("X-Mailer: "), XMailer);
    if (!ReplyTo.EmailAddress.empty())
        AppendHeaderLine(header, QT("Reply-To: "), ReplyTo.FormatDisplay());
    if (!Attachments.empty()) {
        header += QT("MIME-Version: 1.0\r\n");
        header += QT("Content-type: multipart/mixed; boundary=\"");
        header += kMimeBoundary;
        header += QT("\"\r\n");
    }
    header += QT("\r\n");
    return header;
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

void CSMTPMessage::SetBodyText(const tstring& text) {
    tstring body;
    body.reserve(text.size() + text.size() / 32 + 16);
    bodyEndsInLoneCr_ = AppendWireText(text, true, body);
    Body = std::move(body);
}

void CSMTPMessage::AppendBodyText(const tstring& text) {
    if (text.empty()) return;
    tstring_view piece(text);
    const bool bodyEndsLine = Body.empty() || Body.back() == kLf;
    if (bodyEndsInLoneCr_ && bodyEndsLine && piece.front() == kLf) piece.remove_prefix(1);
    const size_t needed = Body.size() + piece.size() + piece.size() / 32 + 16;
    if (Body.capacity() < needed) Body.reserve(std::max(needed, Body.capacity() * 2));
    bodyEndsInLoneCr_ = AppendWireText(piece, bodyEndsLine, Body);
}

void CSMTPMessage::DoubleLeadingDots(tstring& text) {
    constexpr tchar kLfDot[] = {kLf, kDot};
    const tstring_view lfDot(kLfDot, 2);
    size_t found = tstring_view(text).find(lfDot);
    if (found == tstring::npos) return;
    tstring doubled;
    doubled.reserve(text.size() + text.size() / 32 + 16);
    size_t from = 0;
    while (found != tstring::npos) {
        doubled.append(text, from, found + 1 - from);
        doubled += kDot;
        from = found + 1;
        found = tstring_view(text).find(lfDot, found + 1);
    }
    doubled.append(text, from, tstring::npos);
    text.swap(doubled);
}

}  // namespace quor
