// The connect phase through the loaded library: a server on [::1], a name
// whose first address refuses and whose second takes the mail, and a
// listener whose accept queue is full (its SYNs go unanswered), which ends
// at the 30 s connect limit. Run only when named ("connect.*").
//
// connect.two_addresses needs a name with two addresses: it is run in a
// private mount namespace whose /etc/hosts gives QUOR_E2E_TWO_ADDRESS_NAME
// the addresses ::1 and 127.0.0.1 (the resolver puts ::1 first), see
// run_in_hosts_namespace.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "E2eHost.h"
#include "E2eMail.h"
#include "support/ScriptedSmtpServer.h"

namespace quor::e2e {
namespace {

using test::FullListener;
using test::ScriptedSmtpServer;
using test::SmtpScript;

// The connect limit, and what a call may take on top of it.
constexpr double kConnectLimitSeconds = 30.0;
constexpr double kSlackSeconds = 5.0;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<Entry> ConnectFailed(const std::string& host, const std::string& port) {
    return {Error("CSMTPSocket::Connect: Failed to connect socket to host ('" + host +
                  "') on port (" + port + ")."),
            Error("CSMTPConnection::Connect: Failed to connect to SMTP server ('" + host +
                  "') on port (" + port + ").")};
}

}  // namespace

std::vector<Case> ConnectCases() {
    std::vector<Case> cases;
    const bool ipv6 = ScriptedSmtpServer::IPv6LoopbackUsable();
    if (!ipv6) std::printf("skipped: connect.ipv6_* and connect.two_addresses (no IPv6 on ::1)\n");

    // A server on ::1, named by its bracketed literal with a port; the call
    // is as with IPv4, and the mail arrives.
    if (ipv6) {
        auto server = std::make_shared<ScriptedSmtpServer>(SmtpScript::WellBehaved(),
                                                           ScriptedSmtpServer::Loopback::IPv6);
        Mail m;
        m.server = "[::1]:" + std::to_string(server->Port());
        m.subject = "over IPv6";
        m.logSuccess = true;
        cases.push_back(
            {"connect.ipv6_literal",
             [server, m](QuorSendMailFn sendMail) {
                 const int32_t r = m.Send(sendMail);
                 const auto session = server->Session(0);
                 const bool ok = Check(session.messages.size() == 1, "the mail arrived on ::1") &&
                                 Check(!session.commands.empty() &&
                                           session.commands.front().rfind("HELO ", 0) == 0,
                                       "HELO first");
                 return Verdict(r, ok);
             },
             0,
             {Success("From: Sender <from@example.com>\r\nTo: to@example.com\r\nSubject: over "
                      "IPv6\r\n")}});
    }

    // A name with ::1 first, where nothing listens on the port, and
    // 127.0.0.1 second, where the server does: one entry for ::1, then the
    // mail goes out.
    const char* name = std::getenv("QUOR_E2E_TWO_ADDRESS_NAME");
    if (ipv6 && name && *name) {
        auto server = std::make_shared<ScriptedSmtpServer>();
        const bool refusing = ScriptedSmtpServer::RefuseOnIPv6(server->Port());
        Mail m;
        m.server = std::string(name) + ":" + std::to_string(server->Port());
        m.subject = "second address";
        m.logSuccess = true;
        cases.push_back(
            {"connect.two_addresses",
             [server, m, refusing](QuorSendMailFn sendMail) {
                 const int32_t r = m.Send(sendMail);
                 const bool ok = Check(refusing, "[::1] on the port refuses") &&
                                 Check(server->Session(0).messages.size() == 1,
                                       "the mail arrived on 127.0.0.1");
                 return Verdict(r, ok);
             },
             0,
             {Begins(Warning("CSMTPSocket::Connect: Socket failed to connect to address (::1). "
                             "connect returned (")),
              Success("From: Sender <from@example.com>\r\nTo: to@example.com\r\nSubject: "
                      "second address\r\n")}});
    }

    // SYNs that go unanswered: the call ends at the connect limit with -9,
    // not after the kernel's retries (over two minutes).
    {
        auto listener = std::make_shared<FullListener>();
        const std::string port = std::to_string(listener->Port());
        Mail m;
        m.server = Endpoint(listener->Port());
        std::vector<Entry> entries = {
            Error("CSMTPSocket::Connect: Timeout error (current "
                  "timeout = 30 seconds) while connecting.")};
        for (const Entry& e : ConnectFailed("127.0.0.1", port)) entries.push_back(e);
        entries.push_back(
            {kEventError, -9, "Failed to connect to SMTP Server ('" + m.server + "')."});
        cases.push_back({"connect.full_queue",
                         [listener, m](QuorSendMailFn sendMail) {
                             const auto start = std::chrono::steady_clock::now();
                             const int32_t r = m.Send(sendMail);
                             const double took = SecondsSince(start);
                             std::printf("  call took %.2f s\n", took);
                             const bool ok = Check(listener->Full(), "the accept queue is full") &&
                                             Check(took >= kConnectLimitSeconds - 0.5 &&
                                                       took <= kConnectLimitSeconds + kSlackSeconds,
                                                   "the call ended at the connect limit");
                             return Verdict(r, ok);
                         },
                         -9, entries});
    }
    return cases;
}

}  // namespace quor::e2e
