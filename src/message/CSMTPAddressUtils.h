// Turning host-supplied text into address records. The parser gives meaning
// to "<", ">" and ";" only; nothing is trimmed, unquoted or validated.
#pragma once

#include "message/CSMTPAddress.h"
#include "text/Text.h"

namespace quor {

class CSMTPAddressUtils {
public:
    CSMTPAddressUtils() = delete;

    // Parses one address, bare ('ann.box') or with a friendly name
    // ('Ann Lee <ann.box>'). False, with an error entry, for an empty text
    // (address untouched) and for a text holding ";", a carriage return or a
    // line feed, or unbalanced brackets (both fields left empty).
    static bool ParseAddress(const tstring& text, CSMTPAddress& address);

    // Appends one record per ";"-separated piece (trailing separators
    // ignored) to `addresses`. -1 with an error entry when `text` is empty,
    // otherwise the number of records this call appended; a piece that does
    // not parse is reported as a warning and skipped.
    static int ParseMultipleAddresses(const tstring& text, CSMTPAddressList& addresses);

    // Writes the domain of `address` (what follows its last "@") in its
    // ASCII form of A-labels when it is not ASCII, through the system's IDNA
    // (IdnToAscii); the local part stays. An address whose domain is ASCII,
    // or that has no "@", is left alone. False, with an error entry naming
    // the address and the system's code, when the domain cannot be
    // converted; the address is then unchanged.
    static bool ToAsciiDomain(tstring& address);

    // Whether `address` holds a character outside ASCII.
    static bool IsInternational(tstring_view address);
};

}  // namespace quor
