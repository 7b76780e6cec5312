#include "smtp/ServerAddress.h"

namespace quor {
namespace {

tchar Lower(tchar c) { return c >= QT('A') && c <= QT('Z') ? static_cast<tchar>(c + 32) : c; }

// Whether `text` begins with `prefix` (ASCII letters in any case).
bool StartsWithNoCase(tstring_view text, tstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

// A decimal port from 1 to 65535: true, with the value in `port`.
bool ParsePort(tstring_view digits, int& port) {
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (const tchar c : digits) {
        if (c < QT('0') || c > QT('9')) return false;
        value = value * 10 + static_cast<int>(c - QT('0'));
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// "host:port" with a decimal port from 1 to 65535 names the port; any other
// text is all host, on `port` as given. "[address]" and "[address]:port"
// name an IPv6 address (the host is the text between the brackets); a text
// with two colons or more and no brackets is an IPv6 address on `port`, as
// it cannot be a host and a port.
void SplitPort(tstring_view text, tstring& host, int& port) {
    host.assign(text);
    if (text.size() > 2 && text.front() == QT('[')) {
        const size_t close = text.find(QT(']'));
        const tstring_view rest =
            close == tstring_view::npos ? tstring_view() : text.substr(close + 1);
        int given = port;
        if (close != tstring_view::npos && close > 1 &&
            (rest.empty() || (rest.front() == QT(':') && ParsePort(rest.substr(1), given)))) {
            host.assign(text.substr(1, close - 1));
            port = given;
        }
        return;
    }
    const size_t colon = text.rfind(QT(':'));
    if (colon != tstring_view::npos && text.find(QT(':')) != colon) return;
    if (colon != tstring_view::npos && colon != 0 && ParsePort(text.substr(colon + 1), port)) {
        host.assign(text.substr(0, colon));
    }
}

// "name;option;option": the name, and the value of the option "auth=".
void ParseUser(tstring_view user, ServerAddress& address) {
    size_t at = user.find(QT(';'));
    address.User.assign(user.substr(0, at));
    while (at != tstring_view::npos) {
        const size_t next = user.find(QT(';'), at + 1);
        const tstring_view option =
            user.substr(at + 1, next == tstring_view::npos ? tstring_view::npos : next - at - 1);
        if (StartsWithNoCase(option, QT("auth="))) address.Mechanism.assign(option.substr(5));
        at = next;
    }
    if (address.Mechanism == QT("*")) address.Mechanism.clear();
}

struct Scheme {
    tstring_view prefix;
    TransportSecurity security;
    int port;
};

constexpr Scheme kSchemes[] = {
    {QT("smtp://"), TransportSecurity::None, ServerAddress::kPlainPort},
    {QT("smtp+starttls://"), TransportSecurity::StartTls, ServerAddress::kStartTlsPort},
    {QT("smtps://"), TransportSecurity::ImplicitTls, ServerAddress::kImplicitTlsPort},
};

}  // namespace

ServerAddress ServerAddress::Parse(tstring_view text) {
    ServerAddress address;
    address.Display.assign(text);
    const Scheme* scheme = nullptr;
    for (const Scheme& candidate : kSchemes) {
        if (StartsWithNoCase(text, candidate.prefix)) scheme = &candidate;
    }
    if (!scheme) {
        SplitPort(text, address.Host, address.Port);
        return address;
    }
    address.Security = scheme->security;
    address.Port = scheme->port;
    tstring_view authority = text.substr(scheme->prefix.size());
    // A path ("/"), as URLs may have one, says nothing here.
    authority = authority.substr(0, authority.find(QT('/')));
    const size_t at = authority.rfind(QT('@'));
    if (at != tstring_view::npos) {
        const tstring_view userInfo = authority.substr(0, at);
        // A password in the URL is never used (the login comes from netrc)
        // and never shown.
        ParseUser(userInfo.substr(0, userInfo.find(QT(':'))), address);
        authority = authority.substr(at + 1);
        address.Display.assign(text.substr(0, scheme->prefix.size()));
        address.Display.append(text.substr(scheme->prefix.size() + at + 1));
    }
    SplitPort(authority, address.Host, address.Port);
    return address;
}

}  // namespace quor
