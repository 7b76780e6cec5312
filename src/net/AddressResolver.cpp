#include "net/AddressResolver.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "net/AddressText.h"
#include "platform/TextConversion.h"

namespace quor {

namespace {

// The lookup code for a name that has no address of a usable family
// (WSANO_DATA).
constexpr int kLookupNoData = 11004;
// The name does not exist (WSAHOST_NOT_FOUND).
constexpr int kLookupHostNotFound = 11001;

// The status of a failed lookup: a name that does not exist, or has no
// address, stays so; anything else (no answer from the resolver, a server
// failure) may pass.
void RecordLookupFailure(const tchar* host, int code) {
    if (code == kLookupHostNotFound || code == kLookupNoData) {
        CallStatus::Failed(550, QT("5.4.4"), QT("Host not found: %s"), host);
    } else {
        CallStatus::Failed(451, QT("4.4.3"), QT("Host lookup for %s failed for now (%d)"), host,
                           code);
    }
}

bool IsAscii(const tchar* text) {
    for (; *text; ++text)
        if (static_cast<uint32_t>(static_cast<std::make_unsigned_t<tchar>>(*text)) >= 0x80)
            return false;
    return true;
}

}  // namespace

bool AddressResolver::AsciiHost(const tchar* host, std::string& ascii, int& error) {
    if (IsAscii(host)) {
        ascii = ToSystem(host);
        return true;
    }
    const std::basic_string<wchar16> unicode = ToUtf16(host);
    // A domain name has at most 253 characters; the room for more lets the
    // system say what is wrong with a longer one.
    wchar16 converted[1024];
    auto& calls = sys::SystemCalls();
    const int length = calls.IdnToAscii(0, unicode.data(), static_cast<int>(unicode.size()),
                                        converted, static_cast<int>(std::size(converted)));
    if (length <= 0) {
        error = static_cast<int>(calls.GetLastError());
        return false;
    }
    ascii.clear();
    for (int i = 0; i < length; ++i) ascii += static_cast<char>(converted[i]);
    return true;
}

bool AddressResolver::Resolve(const tchar* host, int port,
                              std::vector<ConnectCandidate>& candidates) {
    candidates.clear();
    std::string name;
    if (int error = 0; !AsciiHost(host, name, error)) {
        CallStatus::Failed(550, QT("5.4.4"), QT("Host name not valid: %s"), host);
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Connect: Failed to convert host ('%s') to its ASCII "
                            "form.  IdnToAscii returned (%d)."),
                         host, error);
        return false;
    }
    auto& calls = sys::SystemCalls();
    // In parentheses: some C libraries define htons as a macro.
    const uint16_t networkPort = (calls.htons)(static_cast<uint16_t>(port));

    const uint32_t ip = calls.inet_addr(name.c_str());
    if (ip != sys::kInaddrNone) {
        sys::SockAddrIn address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = static_cast<decltype(address.sin_family)>(sys::kAfInet);
        address.sin_port = networkPort;
        std::memcpy(&address.sin_addr, &ip, sizeof ip);
        ConnectCandidate& one = candidates.emplace_back();
        std::memset(&one.address, 0, sizeof one.address);
        std::memcpy(&one.address, &address, sizeof address);
        one.length = static_cast<int>(sizeof address);
        return true;
    }
    sys::AddrInfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = sys::kAfUnspec;
    hints.ai_socktype = sys::kSockStream;
    hints.ai_protocol = sys::kIpProtoTcp;
    sys::AddrInfo* found = nullptr;
    int code = calls.getaddrinfo(name.c_str(), nullptr, &hints, &found);
    for (const sys::AddrInfo* info = found; code == 0 && info; info = info->ai_next) {
        const bool v4 =
            info->ai_family == sys::kAfInet && info->ai_addrlen >= sizeof(sys::SockAddrIn);
        const bool v6 =
            info->ai_family == sys::kAfInet6 && info->ai_addrlen >= sizeof(sys::SockAddrIn6);
        if (!info->ai_addr || (!v4 && !v6)) continue;
        ConnectCandidate candidate;
        std::memset(&candidate.address, 0, sizeof candidate.address);
        candidate.length =
            static_cast<int>(v4 ? sizeof(sys::SockAddrIn) : sizeof(sys::SockAddrIn6));
        std::memcpy(&candidate.address, info->ai_addr, static_cast<size_t>(candidate.length));
        if (v4) {
            reinterpret_cast<sys::SockAddrIn*>(&candidate.address)->sin_port = networkPort;
        } else {
            reinterpret_cast<sys::SockAddrIn6*>(&candidate.address)->sin6_port = networkPort;
        }
        // The resolver may give an address twice (once per protocol).
        const bool seen = std::any_of(
            candidates.begin(), candidates.end(), [&candidate](const ConnectCandidate& c) {
                return c.length == candidate.length &&
                       std::memcmp(&c.address, &candidate.address,
                                   static_cast<size_t>(c.length)) == 0;
            });
        if (!seen) candidates.push_back(candidate);
    }
    calls.freeaddrinfo(found);
    if (code == 0 && candidates.empty()) code = kLookupNoData;
    if (code != 0) {
        RecordLookupFailure(host, code);
        ReportToEventLog(kSeverityError, 0,
                         QT("CSMTPSocket::Connect: Failed to get host ('%s'). gethostbyname "
                            "returned (%d)."),
                         host, code);
        candidates.clear();
        return false;
    }
    if (candidates.size() > 1) {
        for (ConnectCandidate& candidate : candidates)
            candidate.text = AddressText(reinterpret_cast<const sys::SockAddr*>(&candidate.address),
                                         candidate.length);
    }
    return true;
}

}  // namespace quor
