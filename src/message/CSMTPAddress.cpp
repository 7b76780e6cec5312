/*
 * Builds an address record from two texts, which it takes over by move, and formats it for
 * display.
 */
#include "message/CSMTPAddress.h"

#include <utility>

namespace quor {

CSMTPAddress::CSMTPAddress(tstring emailAddress, tstring friendlyName)
    : EmailAddress(std::move(emailAddress)), FriendlyName(std::move(friendlyName)) {}

CSMTPAddress::~CSMTPAddress() = default;

tstring CSMTPAddress::FormatDisplay() const {
    if (EmailAddress.empty()) return tstring();
    if (FriendlyName.empty()) return EmailAddress;
    tstring display;
    // The 2 is for the brackets: "Ann " and "a@b" give "Ann <a@b>", 4 + 3 + 2 = 9 characters.
    display.reserve(FriendlyName.size() + EmailAddress.size() + 2);
    display += FriendlyName;
    display += QT('<');
    display += EmailAddress;
    display += QT('>');
    return display;
}

}  // namespace quor
