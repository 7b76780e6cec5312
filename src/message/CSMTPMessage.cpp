#include "message/CSMTPMessage.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "diag/CEventLogReporter.h"
#include "message/CSMTPAddressUtils.h"
#include "message/HeaderText.h"
#include "platform/SystemCalls.h"

namespace quor {
namespace {

constexpr tchar kCr = QT('\r');
constexpr tchar kLf = QT('\n');
constexpr tchar kDot = QT('.');

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void AppendNumber(std::string& out, int64_t value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    if (static_cast<int>(digits.size()) < width)
        out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

// "Tue, 22 Dec 2026 01:37:50 +0100": English names whatever the locale and
// the zone as a numeric offset from UTC.
tstring DateText() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = sys::SystemCalls().time(nullptr);
    const auto nowSeconds = static_cast<int64_t>(now);

    int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int64_t offsetMinutes = 0;
    std::tm local{};
    if (sys::SystemCalls().localtime(&now, &local) && local.tm_mon >= 0 && local.tm_mon < 12) {
        year = int64_t{local.tm_year} + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
        hour = local.tm_hour;
        minute = local.tm_min;
        second = local.tm_sec;
        // The local time read as if it were UTC, minus the true time.
        const int64_t localAsUtc = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                                   minute * 60 + std::min(second, 59);
        offsetMinutes = FloorDiv(localAsUtc - nowSeconds + 30, 60);
    } else {
        // No local time: write UTC.
        const int64_t days = FloorDiv(nowSeconds, 86400);
        const int64_t secondOfDay = nowSeconds - days * 86400;
        CivilFromDays(days, year, month, day);
        hour = static_cast<int>(secondOfDay / 3600);
        minute = static_cast<int>(secondOfDay / 60 % 60);
        second = static_cast<int>(secondOfDay % 60);
    }
    const int64_t weekday = ((DaysFromCivil(year, month, day) + 4) % 7 + 7) % 7;

    std::string text;
    text += kDays[weekday];
    text += ", ";
    AppendNumber(text, day, 2);
    text += ' ';
    text += kMonths[month - 1];
    text += ' ';
    AppendNumber(text, year, 4);
    text += ' ';
    AppendNumber(text, hour, 2);
    text += ':';
    AppendNumber(text, minute, 2);
    text += ':';
    AppendNumber(text, second, 2);
    text += offsetMinutes < 0 ? " -" : " +";
    const int64_t absOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    AppendNumber(text, absOffset / 60, 2);
    AppendNumber(text, absOffset % 60, 2);
    return tstring(text.begin(), text.end());
}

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
        header += QT("Content-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n");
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
