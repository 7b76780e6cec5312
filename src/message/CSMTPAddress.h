// One e-mail address with an optional friendly name, and the list type that
// holds them in parse order.
#pragma once

#include <vector>

#include "text/Text.h"

namespace quor {

class CSMTPAddress {
public:
    CSMTPAddress() = default;
    CSMTPAddress(tstring emailAddress, tstring friendlyName);
    virtual ~CSMTPAddress();

    CSMTPAddress(const CSMTPAddress&) = default;
    CSMTPAddress& operator=(const CSMTPAddress&) = default;
    CSMTPAddress(CSMTPAddress&&) noexcept = default;
    CSMTPAddress& operator=(CSMTPAddress&&) noexcept = default;

    // The display form: empty when EmailAddress is empty, EmailAddress alone
    // when there is no friendly name, else FriendlyName + "<" + EmailAddress + ">"
    // (nothing inserted between the name and "<"). Written as stored; the
    // message header makes it one line (see SingleLineText).
    tstring FormatDisplay() const;

    tstring EmailAddress;  // the text between the first "<" and the ">" after it
    tstring FriendlyName;  // the text before the first "<", exactly as written
};

using CSMTPAddressList = std::vector<CSMTPAddress>;

}  // namespace quor
