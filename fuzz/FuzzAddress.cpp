// Address parsing: one address and a list, from any text. Beyond the
// sanitizers: a parsed address is what stands between its brackets, its
// display form holds it, and a list never holds an entry made of a ';'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "message/CSMTPAddress.h"
#include "message/CSMTPAddressUtils.h"

using namespace quor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tstring text(reinterpret_cast<const char*>(data), size);

    CSMTPAddress address;
    if (CSMTPAddressUtils::ParseAddress(text, address)) {
        QUOR_FUZZ_CHECK(text.find(';') == tstring::npos);
        QUOR_FUZZ_CHECK(address.EmailAddress.size() + address.FriendlyName.size() <= text.size());
        const tstring display = address.FormatDisplay();
        QUOR_FUZZ_CHECK(display.find(address.EmailAddress) != tstring::npos);
        QUOR_FUZZ_CHECK(address.EmailAddress.empty() == display.empty());
    }

    CSMTPAddressList list;
    const int added = CSMTPAddressUtils::ParseMultipleAddresses(text, list);
    QUOR_FUZZ_CHECK(added == -1 || static_cast<size_t>(added) == list.size());
    for (const CSMTPAddress& entry : list) {
        QUOR_FUZZ_CHECK(entry.EmailAddress.find(';') == tstring::npos);
        QUOR_FUZZ_CHECK(entry.FriendlyName.find(';') == tstring::npos);
    }
    return 0;
}
