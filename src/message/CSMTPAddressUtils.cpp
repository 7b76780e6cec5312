#include "message/CSMTPAddressUtils.h"

#include "diag/CEventLogReporter.h"

namespace quor {

bool CSMTPAddressUtils::ParseAddress(const tstring& text, CSMTPAddress& address) {
    if (text.empty()) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPAddressUtils::ParseAddress: Address to parse is empty."));
        return false;
    }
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
    tstring_view rest(text);
    while (!rest.empty() && rest.back() == QT(';')) rest.remove_suffix(1);

    int count = 0;
    tstring piece;
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find(QT(';'), start);
        const size_t stop = end == tstring_view::npos ? rest.size() : end;
        piece.assign(rest.substr(start, stop - start));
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
