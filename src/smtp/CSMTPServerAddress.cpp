#include "smtp/CSMTPServerAddress.h"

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

// "host:port" with a decimal port from 1 to 65535 names the port; any other
// text is all host, on `port` as given.
void SplitPort(tstring_view text, tstring& host, int& port) {
    host.assign(text);
    const size_t colon = text.rfind(QT(':'));
    if (colon == tstring_view::npos || colon == 0 || colon + 1 == text.size() ||
        text.size() - colon - 1 > 5) {
        return;
    }
    int value = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        const tchar c = text[i];
        if (c < QT('0') || c > QT('9')) return;
        value = value * 10 + static_cast<int>(c - QT('0'));
    }
    if (value < 1 || value > 65535) return;
    host.assign(text.substr(0, colon));
    port = value;
}

struct Scheme {
    tstring_view prefix;
    TransportSecurity security;
    int port;
};

constexpr Scheme kSchemes[] = {
    {QT("smtp://"), TransportSecurity::None, CSMTPServerAddress::PlainPort},
    {QT("smtp+starttls://"), TransportSecurity::StartTls, CSMTPServerAddress::StartTlsPort},
    {QT("smtps://"), TransportSecurity::ImplicitTls, CSMTPServerAddress::ImplicitTlsPort},
};

}  // namespace

CSMTPServerAddress CSMTPServerAddress::Parse(tstring_view text) {
    CSMTPServerAddress address;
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
        address.User.assign(userInfo.substr(0, userInfo.find(QT(':'))));
        authority = authority.substr(at + 1);
        address.Display.assign(text.substr(0, scheme->prefix.size()));
        address.Display.append(text.substr(scheme->prefix.size() + at + 1));
    }
    SplitPort(authority, address.Host, address.Port);
    return address;
}

}  // namespace quor
