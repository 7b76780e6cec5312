/*
 * Splits address text into records and converts their domains to ASCII. ParseMultipleAddresses
 * cuts a list at each ";" and hands every piece to ParseAddress, which refuses a ";" itself, so a
 * list passed to it directly fails. Domain conversion is a separate step on a parsed address,
 * since brackets and a friendly name must be gone before the last "@" marks the domain. The
 * functions share no state, and failures are written to the event log where they are found.
 */
#include "message/CSMTPAddressUtils.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>

#include "diag/CEventLogReporter.h"
#include "platform/SystemCalls.h"
#include "platform/TextConversion.h"

namespace quor {

bool CSMTPAddressUtils::ParseAddress(const tstring& text, CSMTPAddress& address) {
    if (text.empty()) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAddressUtils::ParseAddress: Address to parse is empty."));
        return false;
    }
    // Cleared before the remaining checks, so a reused record cannot keep an old address after a
    // failed parse.
    address.EmailAddress.clear();
    address.FriendlyName.clear();

    if (text.find(QT(';')) != tstring::npos) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAddressUtils::ParseAddress: Address to parse ('%s') contains a ")
                             QT("';' which can't be handled now."),
                         text.c_str());
        return false;
    }
    // A line break would turn into an extra SMTP command or header line.
    if (text.find_first_of(QT("\r\n")) != tstring::npos) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAddressUtils::ParseAddress: Address to parse ('%s') is badly ")
                             QT("formed; it contains a line break."),
                         text.c_str());
        return false;
    }

    const size_t open = text.find(QT('<'));
    if (open == tstring::npos) {
        // Without a "<", the whole text is the address, and a ">" in it has no partner.
        if (text.find(QT('>')) != tstring::npos) {
            ReportToEventLog(kSeverityError, 0,
                             QT("CSMTPAddressUtils::ParseAddress: Address to parse ('%s') is ")
                                 QT("badly formed; '%s' exists without a preceding '%s'"),
                             text.c_str(), QT(">"), QT("<"));
            return false;
        }
        address.EmailAddress = text;
        return true;
    }
    // The address ends at the first ">" after the first "<"; a ">" in the
    // friendly name does not count.
    const size_t close = text.find(QT('>'), open + 1);
    if (close == tstring::npos) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAddressUtils::ParseAddress: Address to parse ('%s') is badly ")
                             QT("formed; '%s' exists without a matching '%s' at end of string"),
                         text.c_str(), QT("<"), QT(">"));
        return false;
    }
    // In "Ann <a@b> x", `open` is 4 and `close` is 8: the name is "Ann " with its space, the
    // address is the 3 characters between, and " x" is dropped. "<>" succeeds with both fields
    // empty.
    address.FriendlyName.assign(text, 0, open);
    address.EmailAddress.assign(text, open + 1, close - open - 1);
    return true;
}

int CSMTPAddressUtils::ParseMultipleAddresses(const tstring& text, CSMTPAddressList& addresses) {
    if (text.empty()) {
        ReportToEventLog(
            kSeverityError, 0,
            QT("CSMTPAddressUtils::ParseMultipleAddresses: Address to parse is empty."));
        return -1;
    }
    // Only the view shrinks; `text` stays whole. A text of nothing but ";" leaves an empty view,
    // which the loop treats as one empty piece, so the result is 0 and not -1.
    tstring_view rest(text);
    while (!rest.empty() && rest.back() == QT(';')) rest.remove_suffix(1);

    int count = 0;
    tstring piece;
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find(QT(';'), start);
        const size_t stop = end == tstring_view::npos ? rest.size() : end;
        // "a;;b" gives "a", an empty piece and "b". The empty one fails to parse and is logged,
        // and the count is 2.
        piece.assign(rest.substr(start, stop - start));
        // A new record for each piece, as the previous one may have been moved into the list.
        CSMTPAddress address;
        if (ParseAddress(piece, address)) {
            addresses.push_back(std::move(address));
            ++count;
        } else {
            ReportToEventLog(kSeverityWarning, 0,
                             QT("CSMTPAddressUtils::ParseMultipleAddresses: Address substring ")
                                 QT("('%s') could not be parsed."),
                             piece.c_str());
        }
        if (end == tstring_view::npos) break;
        start = end + 1;
    }
    return count;
}

}  // namespace quor

namespace quor {

bool CSMTPAddressUtils::IsInternational(tstring_view address) {
    // Where tchar is signed, a byte such as 0xC3 would compare as -61 and pass for ASCII; cast to
    // unsigned it is 195.
    for (const tchar c : address)
        if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<tchar>>(c)) >= 0x80) return true;
    return false;
}

bool CSMTPAddressUtils::ToAsciiDomain(tstring& address) {
    // The last "@" is taken because a quoted local part may hold one too.
    const size_t at = address.rfind(QT('@'));
    if (at == tstring::npos) return true;
    const tstring_view domain = tstring_view(address).substr(at + 1);
    // Also ends the work for an empty domain, as in "ann@", which holds no character to convert.
    if (!IsInternational(domain)) return true;
    const std::basic_string<wchar16> unicode = ToUtf16(domain);
    // The longest domain name is 253 characters; room for more lets the
    // system say what is wrong with a longer one.
    wchar16 ascii[1024];
    // The length is passed explicitly, so the result carries no terminating NUL and `length`
    // counts only the name's characters. An empty conversion skips the call and counts as a
    // failure.
    const int length = unicode.empty() ? 0
                                       : sys::SystemCalls().IdnToAscii(
                                             0, unicode.data(), static_cast<int>(unicode.size()),
                                             ascii, static_cast<int>(std::size(ascii)));
    if (length <= 0) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAddressUtils::ToAsciiDomain: Failed to convert the domain of ")
                             QT("address ('%s') to its ASCII form.  IdnToAscii returned (%d)."),
                         address.c_str(), static_cast<int>(sys::SystemCalls().GetLastError()));
        return false;
    }
    tstring converted = address.substr(0, at + 1);
    // The converted name is pure ASCII, so narrowing each character to tchar loses nothing.
    for (int i = 0; i < length; ++i) converted += static_cast<tchar>(ascii[i]);
    address = std::move(converted);
    return true;
}

}  // namespace quor
