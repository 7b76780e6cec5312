// What the server text of a call names: the host, the port and how the
// session is secured.
//
//   host, host:PORT, smtp://host[:PORT]     plain SMTP, port 25 unless given
//   smtp+starttls://host[:PORT]             STARTTLS required, port 587
//   smtps://host[:PORT]                     TLS from the first byte, port 465
//
// The host may be an IPv6 address in brackets, "[2001:db8::1]" or
// "[::1]:2525", in every form; the host is then the address without them
// (also for the certificate check). A text with two colons or more and no
// brackets ("::1") is an IPv6 address on the default port.
//
// A URL form may carry a user part ("smtps://ann@host"): it picks the login
// of that name in the netrc file and never appears in an entry. Login
// options follow the name after ";", as URLs write them:
// "smtps://ann;auth=SCRAM-SHA-256@host" asks for that login mechanism
// ("auth=*", or none, for the client's own choice). A port
// suffix that is not a decimal number from 1 to 65535 is part of the host
// name, as in the plain form.
#pragma once

#include "text/Text.h"

namespace quor {

enum class TransportSecurity { None, StartTls, ImplicitTls };

class ServerAddress {
public:
    static constexpr int kPlainPort = 25;
    static constexpr int kStartTlsPort = 587;
    static constexpr int kImplicitTlsPort = 465;

    tstring Host;
    int Port = kPlainPort;
    TransportSecurity Security = TransportSecurity::None;
    // The user name of a URL form's user part, empty when there is none.
    tstring User;
    // The value of its "auth=" option (the key in any case), empty when
    // there is none or it is "*".
    tstring Mechanism;
    // The text as the entries quote it: unchanged, but without a user part.
    tstring Display;

    // Never fails: every text names some host (resolving it is the socket's job).
    static ServerAddress Parse(tstring_view text);
};

}  // namespace quor
