// The fault matrix: a server that goes wrong at one point of the session.
// Each row sends one mail (To, Cc and Bcc, query results attached as a
// temporary file) through the loaded library to a scripted server and
// checks the result, every entry in order, the status QuorLastStatus gives
// after it, that the call ended within its bound, that no temporary file and (on Linux) no descriptor is left, and
// which commands the server saw.
//
// Points: the greeting, HELO, MAIL, each RCPT (To, Cc, Bcc), DATA, the end
// of data, and the middle of the data. Faults: a 4xx, a 5xx and a 421
// reply (after which the server closes), the server closing its side and
// resetting the connection, before its reply and inside it. Then replies
// that are no proper reply: endless continuation lines, one line of 130 KB,
// a line without a number, a bare code. And servers that must still
// succeed: the probe refused with 502 (a warning only), the end of data
// answered after 3 s, a reply dripped in pieces.
//
// Waits of minutes (silence at any point, a drip, a server that stops
// reading for good) are tested in process with a fake tick count; the slow
// cases (fault.slow.*: a greeting after 3 s, 6 s and 8 s, RCPT answered
// after 3 s and 8 s) wait in real time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "E2eHost.h"
#include "E2eMail.h"
#include "support/ScriptedSmtpServer.h"

namespace quor::e2e {
namespace {

using std::chrono::milliseconds;
using test::ScriptedSmtpServer;
using test::SmtpScript;
using test::SmtpSession;

// How long QUIT's read waits after a failure, and what a call may take on
// top of its waits (connecting, sending, a slow machine, Wine).
constexpr double kReplyLimitSeconds = 2.0;
constexpr double kSlackSeconds = 5.0;

enum class Fault { Transient, Permanent, Closing, Close, Reset };

struct FaultKind {
    Fault fault;
    const char* name;
    const char* reply;  // for the three replies
};

const FaultKind kFaults[] = {
    {Fault::Transient, "4xx", "451 4.3.0 try again later\r\n"},
    {Fault::Permanent, "5xx", "554 5.7.1 not here\r\n"},
    {Fault::Closing, "421", "421 4.3.2 closing down\r\n"},
    {Fault::Close, "close", nullptr},
    {Fault::Reset, "reset", nullptr},
};

enum class Where { Greeting, Helo, Mail, RcptTo, RcptCc, RcptBcc, Data, EndOfData };

struct Point {
    Where where;
    const char* name;
    int expectedCode;
};

const Point kPoints[] = {
    {Where::Greeting, "greeting", 220}, {Where::Helo, "helo", 250},
    {Where::Mail, "mail", 250},         {Where::RcptTo, "rcpt_to", 250},
    {Where::RcptCc, "rcpt_cc", 250},    {Where::RcptBcc, "rcpt_bcc", 250},
    {Where::Data, "data", 354},         {Where::EndOfData, "end_of_data", 250},
};

const char* const kTo = "to@example.com";
const char* const kCc = "cc@example.com";
const char* const kBcc = "bcc@example.com";

// The well-behaved part of a session up to `where`: every command before it
// answered properly, the one at `where` read (or, at the end of data, the
// data read) and not answered.
SmtpScript Before(Where where) {
    SmtpScript script;
    if (where == Where::Greeting) return script;
    script.Send(test::kWellBehavedGreeting);
    const Where steps[] = {Where::Helo,    Where::Mail, Where::RcptTo,   Where::RcptCc,
                           Where::RcptBcc, Where::Data, Where::EndOfData};
    const char* const answers[] = {
        "250 localhost\r\n", "250 OK\r\n",       "250 OK\r\n", "250 OK\r\n",
        "250 OK\r\n",        "354 go ahead\r\n", nullptr};
    for (size_t i = 0; steps[i] != where; ++i) {
        script.Answer(answers[i]);
        if (steps[i] == Where::Helo) script.Answer("500 5.5.1 unrecognised\r\n");  // the probe
    }
    if (where == Where::EndOfData)
        script.ReadData();
    else
        script.ReadLine();
    return script;
}

// The command verbs the server reads up to `where`.
std::vector<std::string> VerbsBefore(Where where) {
    std::vector<std::string> verbs;
    const std::pair<Where, std::vector<std::string>> steps[] = {
        {Where::Helo, {"HELO"}},   {Where::Mail, {"GARBAGE", "MAIL"}}, {Where::RcptTo, {"RCPT"}},
        {Where::RcptCc, {"RCPT"}}, {Where::RcptBcc, {"RCPT"}},         {Where::Data, {"DATA"}}};
    for (const auto& [point, added] : steps) {
        if (point > where) break;
        verbs.insert(verbs.end(), added.begin(), added.end());
    }
    return verbs;
}

std::string Verb(const std::string& line) { return line.substr(0, line.find_first_of(" :")); }

std::string WithoutLineEnd(const char* reply) {
    const std::string text = reply;
    return text.substr(0, text.size() - 2);
}

Entry Mismatch(int expected, int received, const std::string& text, bool prefix = false) {
    Entry e =
        Error("CSMTPConnection::ReadResponse: Expected response (" + std::to_string(expected) +
              ") does not match received response (" + std::to_string(received) +
              ").\r\nLast command response: '" + text + (prefix ? "" : "'"));
    e.prefix = prefix;
    return e;
}

Entry Closed(const std::string& held = "") {
    return Error(
        "CSMTPConnection::ReadResponse: The server closed the connection before its reply was "
        "complete.\r\nLast command response: '" +
        held + "'");
}

std::vector<Entry> ReceiveFailed(const std::string& held = "") {
    return {
        Begins(Error("CSMTPSocket::Receive: Failed to receive data from socket.  recv returned (")),
        Error("CSMTPConnection::ReadResponse: Socket error occurred while receiving.\r\nLast "
              "command response: '" +
              held + "'")};
}

// A reset inside a reply, as this platform reads it.
std::vector<Entry> ResetEntries(const std::string& held = "") {
    if (ResetReadsAsEndOfStream()) return {Closed(held)};
    return ReceiveFailed(held);
}

const Entry kQuitUnanswered = Error(
    "CSMTPConnection::Disconnect: Unexpected response was received for ('QUIT\r\n') command.");

// What QUIT leaves after the server reset the connection while the data
// went out: the send fails, then the read finds the stream ended at once.
std::vector<Entry> QuitAfterReset() {
    return {Begins(Error("CSMTPSocket::SendA: Failed to send buffer. send returned (")),
            Error("CSMTPSocket::Send: SendA failed."),
            Error("CSMTPConnection::Disconnect: Failed to send ('QUIT\r\n') command."), Closed(),
            kQuitUnanswered};
}

// The reply reader's entries for `fault` where `expectedCode` was due.
std::vector<Entry> ReaderEntries(const FaultKind& kind, int expectedCode) {
    switch (kind.fault) {
        case Fault::Transient:
        case Fault::Permanent:
        case Fault::Closing:
            return {Mismatch(expectedCode, std::stoi(kind.reply), WithoutLineEnd(kind.reply))};
        case Fault::Close: return {Closed()};
        case Fault::Reset: return ResetEntries();
    }
    return {};
}

// What Disconnect leaves after `fault`: nothing where the server still
// answers QUIT, or where the read failed (the session is out of step, so
// it closes without QUIT); after a 421 the server has closed, which QUIT's
// read finds at once.
std::vector<Entry> QuitEntries(const FaultKind& kind) {
    if (kind.fault == Fault::Closing) return {Closed(), kQuitUnanswered};
    return {};
}

const char* const kClosedStatus = "421 4.4.2 The server closed the connection before its reply";
const char* const kAccepted = "250 2.0.0 OK: message accepted";

// The status of a close before the reply due at `where`.
std::string ClosedStatus(Where where) {
    return where == Where::Greeting
               ? "421 4.4.2 The server closed the connection before its greeting"
               : kClosedStatus;
}

// The status of a reset inside a reply, as this platform reads it.
std::string ResetStatus(Where where = Where::Mail) {
    return ResetReadsAsEndOfStream() ? ClosedStatus(where)
                                     : "421 4.4.2 Connection lost while reading the reply";
}

// The status of a call that `kind` failed at `where`: the server's reply
// when it sent one; a reply that did not come may come another time.
std::string ExpectedStatus(Where where, const FaultKind& kind) {
    if (kind.reply) return WithoutLineEnd(kind.reply);
    return kind.fault == Fault::Reset ? ResetStatus(where) : ClosedStatus(where);
}

// Whether Disconnect fails after `fault` (no 221 came, or no QUIT went).
bool DisconnectFails(const FaultKind& kind) {
    return kind.fault != Fault::Transient && kind.fault != Fault::Permanent;
}

// The entries of the failing operation at `where`, after the reader's.
std::vector<Entry> PointEntries(Where where, uint16_t port) {
    auto rcpt = [](const std::string& address, const std::string& which) {
        return std::vector<Entry>{
            Error("CSMTPConnection::SendRCPTCommand: Unexpected response was received for "
                  "('RCPT TO:<" +
                  address + ">\r\n') command."),
            Error("CSMTPConnection::MessageSend: Failed to send RCPT command for " + which + "('" +
                  address + "').")};
    };
    auto unexpected = [](const std::string& command) {
        return std::vector<Entry>{
            Error("CSMTPConnection::MessageSend: Unexpected response was received for ('" +
                  command + "') command.")};
    };
    switch (where) {
        case Where::Greeting:
            return {
                Error("CSMTPConnection::Connect: Unexpected response was received for login "
                      "command on SMTP Server ('127.0.0.1') on port (" +
                      std::to_string(port) + ").")};
        case Where::Helo:
            return {
                Begins(Error("CSMTPConnection::Connect: Unexpected response was received for "
                             "('HELO "))};
        case Where::Mail: return unexpected("MAIL FROM:<from@example.com>\r\n");
        case Where::RcptTo: return rcpt(kTo, "recipient ");
        case Where::RcptCc: return rcpt(kCc, "copy recipient ");
        case Where::RcptBcc: return rcpt(kBcc, "blind copy recipient ");
        case Where::Data: return unexpected("DATA\r\n");
        case Where::EndOfData: return unexpected("\r\n.\r\n");
    }
    return {};
}

// The whole chain of a failed call: the cause, the operation's entries,
// then the export's (before QUIT's when the session was open, after the
// failed Connect's otherwise).
std::vector<Entry> Chain(Where where, uint16_t port, const std::string& server,
                         std::vector<Entry> reader, std::vector<Entry> quit, bool disconnectFails) {
    std::vector<Entry> chain = std::move(reader);
    const std::vector<Entry> point = PointEntries(where, port);
    chain.insert(chain.end(), point.begin(), point.end());
    if (where == Where::Greeting || where == Where::Helo) {
        chain.insert(chain.end(), quit.begin(), quit.end());
        chain.push_back({kEventError, -9, "Failed to connect to SMTP Server ('" + server + "')."});
        return chain;
    }
    chain.push_back(
        {kEventError, -10, "Failed to send message via SMTP Server ('" + server + "')."});
    chain.insert(chain.end(), quit.begin(), quit.end());
    if (disconnectFails)
        chain.push_back(
            {kEventWarning, -11, "Failed to disconnect from SMTP Server ('" + server + "')."});
    return chain;
}

// A bound on the call: each reply read that runs into its time limit (only
// QUIT's 2 s after a failure), plus slack.
double Bound(const std::vector<Entry>& chain) {
    double bound = kSlackSeconds;
    for (const Entry& e : chain)
        if (e.text.find("Timeout error") != std::string::npos) bound += kReplyLimitSeconds;
    return bound;
}

Mail FaultMail() {
    Mail m;
    m.to = kTo;
    m.cc = kCc;
    m.bcc = kBcc;
    m.subject = "fault";
    m.message = "body\r\n";
    m.queryResults = "rows";
    m.attachQueryResults = true;
    m.logSuccess = true;
    return m;
}

// What the server has to have seen: the commands up to the faulty point,
// then only QUIT (unless the connection was reset), and the data when it
// was read whole.
struct SeenBy {
    std::vector<std::string> verbs;
    bool quit;
    bool dataRead = false;  // the whole data reached the server

    bool operator()(const SmtpSession& s) const {
        std::vector<std::string> got;
        for (const auto& c : s.commands) got.push_back(Verb(c));
        if (!got.empty() && got.back() == "QUIT") got.pop_back();
        std::string shown;
        for (const auto& v : got) shown += " " + v;
        bool ok = Check(s.error.empty() || s.error == "send failed",
                        "the server ran its script: " + s.error);
        ok = Check(got == verbs,
                   "the server read the commands up to the fault only; it read" + shown) &&
             ok;
        const bool quitSeen =
            s.received.size() >= 6 && s.received.compare(s.received.size() - 6, 6, "QUIT\r\n") == 0;
        ok =
            Check(quitSeen == quit, quit ? "QUIT came last" : "nothing came after the reset") && ok;
        return Check(s.messages.size() == (dataRead ? 1u : 0u),
                     dataRead ? "the data arrived once" : "no data arrived") &&
               ok;
    }
};

}  // namespace

std::vector<Case> FaultCases() {
    std::vector<Case> cases;
    WorkDirectory& work = Work();
    SetTempDirectory(work.TempDirectory());

    // One case: the call against `server`, then every check of the row;
    // `waited` is what the server's script waits on top of the reply limits.
    auto add = [&](std::string name, std::shared_ptr<ScriptedSmtpServer> server, Mail mail,
                   int32_t result, std::vector<Entry> entries, SeenBy seen, double waited = 0) {
        mail.server = Endpoint(server->Port());
        const double bound = Bound(entries) + waited;
        cases.push_back(
            {std::move(name),
             [server, mail, bound, seen, &work](QuorSendMailFn sendMail) {
                 std::set<std::string> before, after;
                 const bool descriptors = OpenDescriptors(before);
                 const auto start = std::chrono::steady_clock::now();
                 const int32_t r = mail.Send(sendMail);
                 const double took =
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                         .count();
                 std::printf("  call took %.2f s of a bound of %.0f s\n", took, bound);
                 bool ok = Check(took <= bound, "the call ended within its bound");
                 ok = Check(server->WaitForSessions(1), "the server's session ended") && ok;
                 ok = Check(work.TempFilesLeft() == 0, "no temporary file is left") && ok;
                 // A descriptor the library left stays open; one that another
                 // thread of the host holds for a moment (seen once under
                 // AddressSanitizer: both ends of a pipe) is gone when looked
                 // at again.
                 std::string opened;
                 for (int look = 0; descriptors && look < 2; ++look) {
                     if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     opened.clear();
                     if (!OpenDescriptors(after)) break;
                     for (const auto& d : after)
                         if (!before.count(d)) opened += " [" + d + "]";
                     if (opened.empty()) break;
                 }
                 ok = Check(opened.empty(), "no descriptor is left open:" + opened) && ok;
                 ok = seen(server->Session(0)) && ok;
                 return Verdict(r, ok);
             },
             result, std::move(entries)});
    };
    auto serve = [](SmtpScript script) {
        return std::make_shared<ScriptedSmtpServer>(std::move(script));
    };
    // The status line the case added last leaves.
    auto status = [&cases](std::string line) { cases.back().expectedStatus = std::move(line); };
    // A failed call whose chain follows from the point and the fault.
    auto row = [&](std::string name, SmtpScript script, Where where, std::vector<Entry> reader,
                   std::vector<Entry> quit, SeenBy seen, bool disconnectFails = true,
                   Mail mail = FaultMail()) {
        auto server = serve(std::move(script));
        const std::string endpoint = Endpoint(server->Port());
        const bool connectFails = where == Where::Greeting || where == Where::Helo;
        std::vector<Entry> entries = Chain(where, server->Port(), endpoint, std::move(reader),
                                           std::move(quit), disconnectFails);
        add(std::move(name), server, mail, connectFails ? -9 : -10, std::move(entries), seen);
    };

    for (const Point& point : kPoints) {
        for (const FaultKind& kind : kFaults) {
            SmtpScript script = Before(point.where);
            switch (kind.fault) {
                case Fault::Transient:
                case Fault::Permanent: script.Send(kind.reply).Serve(); break;
                case Fault::Closing: script.Send(kind.reply).Close(); break;
                case Fault::Close: script.Close(); break;
                case Fault::Reset: script.Abort(); break;
            }
            // QUIT goes only where a reply of another code was read whole.
            const bool quit = kind.fault == Fault::Transient || kind.fault == Fault::Permanent ||
                              kind.fault == Fault::Closing;
            row(std::string("fault.") + point.name + "." + kind.name, std::move(script),
                point.where, ReaderEntries(kind, point.expectedCode), QuitEntries(kind),
                SeenBy{VerbsBefore(point.where), quit, point.where == Where::EndOfData},
                DisconnectFails(kind));
            status(ExpectedStatus(point.where, kind));
        }
        // The server closes or resets inside its reply.
        if (point.where != Where::Greeting) {
            const std::string partial = std::to_string(point.expectedCode) + "-part of a reply\r\n";
            row(std::string("fault.") + point.name + ".close_in_reply",
                Before(point.where).Send(partial).Close(), point.where, {Closed(partial)}, {},
                SeenBy{VerbsBefore(point.where), false, point.where == Where::EndOfData});
            status(kClosedStatus);
            row(std::string("fault.") + point.name + ".reset_in_reply",
                Before(point.where).Send(partial).Stall(milliseconds(200)).Abort(), point.where,
                ResetEntries(partial), {},
                SeenBy{VerbsBefore(point.where), false, point.where == Where::EndOfData});
            status(ResetStatus());
        }
    }

    // In the middle of the data: the server reads the first line, then stops
    // reading for a while. Then it closes its side (the rest of the data
    // goes through, its reply never comes), or it resets the connection
    // while a large attachment is still on its way (that send fails).
    {
        auto midData = [] {
            SmtpScript script = Before(Where::Data);
            script.Send("354 go ahead\r\n").ReadLine().Stall(milliseconds(1000));
            return script;
        };
        std::vector<std::string> verbs = VerbsBefore(Where::Data);
        verbs.push_back("From");  // the first line of the data
        row("fault.mid_data.close", midData().Close(), Where::EndOfData, {Closed()}, {},
            SeenBy{verbs, false});
        status(kClosedStatus);

        Mail large = FaultMail();
        large.attachment = work.LargeAttachment();
        large.hasAttachment = true;
        auto server = serve(midData().Abort());
        large.server = Endpoint(server->Port());
        std::vector<Entry> entries = {
            Begins(Error("CSMTPSocket::SendA: Failed to send buffer. send returned (")),
            Error(
                "CSMTPConnection::MessageSend: Failed to send Mime encoded body of attachment ('" +
                large.attachment + "') at index (0)."),
            {kEventError, -10, "Failed to send message via SMTP Server ('" + large.server + "')."}};
        for (const Entry& e : QuitAfterReset()) entries.push_back(e);
        entries.push_back({kEventWarning, -11,
                           "Failed to disconnect from SMTP Server ('" + large.server + "')."});
        add("fault.mid_data.reset", server, large, -10, std::move(entries), SeenBy{verbs, false});
        status("421 4.4.2 Connection lost while sending (error *");
    }

    // Replies that are no proper reply.
    {
        // Continuation lines past the most one reply may bring, or one line
        // of 130 KB: the read stops at once with an entry that names the
        // cap, and the session closes without QUIT (the rest would pass for
        // its reply).
        std::string endless;
        while (endless.size() < 68 * 1024) endless += "220-" + std::string(58, 'x') + "\r\n";
        Entry tooLong = Error(
            "CSMTPConnection::ReadResponse: Reply is longer than the limit of 65536 "
            "bytes.\r\nLast command response: '");
        tooLong.prefix = true;
        row("fault.greeting.endless_continuation", SmtpScript().Send(endless).Serve(),
            Where::Greeting, {tooLong}, {}, SeenBy{{}, false});
        status("554 5.5.0 The reply is longer than 65536 bytes");
        Entry lineTooLong = tooLong;
        lineTooLong.text += "250 " + std::string(1019, 'x') + "'";
        row("fault.rcpt_to.long_line",
            Before(Where::RcptTo).Send("250 " + std::string(130 * 1024, 'x') + "\r\n").Serve(),
            Where::RcptTo, {lineTooLong}, {}, SeenBy{VerbsBefore(Where::RcptTo), false});
        status("554 5.5.0 The reply is longer than 65536 bytes");

        row("fault.mail.no_number", Before(Where::Mail).Send("hello there\r\n").Serve(),
            Where::Mail, {Mismatch(250, 0, "hello there")}, {},
            SeenBy{VerbsBefore(Where::Mail), true}, false);
        status("554 5.5.0 Unexpected reply: hello there");
        row("fault.data.bare_250", Before(Where::Data).Send("250\r\n").Serve(), Where::Data,
            {Mismatch(354, 250, "250")}, {}, SeenBy{VerbsBefore(Where::Data), true}, false);
        status("554 5.5.0 Unexpected reply: 250");

        // A bare code is a whole reply: the mail is accepted.
        auto server = serve(Before(Where::EndOfData).Send("250\r\n").Serve());
        Mail m = FaultMail();
        add("fault.end_of_data.bare_250", server, m, 0,
            {Success("From: Sender <from@example.com>\r\nTo: to@example.com\r\n")},
            SeenBy{VerbsBefore(Where::EndOfData), true, true});
        status("250 2.0.0");
    }

    // A server that refuses the probe with 502 (Postfix does): the mail is
    // sent, and the probe's entry is only a warning.
    {
        auto server = serve(SmtpScript()
                                .Send(test::kWellBehavedGreeting)
                                .Answer("250 localhost\r\n")
                                .Answer("502 5.5.2 Error: command not recognized\r\n")
                                .Serve());
        Entry probe = Mismatch(500, 502, "502 5.5.2 Error: command not recognized");
        probe.type = kEventWarning;
        add("fault.mail.probe_502", server, FaultMail(), 0,
            {probe, Success("From: Sender <from@example.com>\r\nTo: to@example.com\r\n")},
            SeenBy{VerbsBefore(Where::EndOfData), true, true});
        status(kAccepted);  // the probe's refusal decides nothing
    }

    // Slow servers that wait in real time, within the limits of RFC 5321
    // 4.5.3.2 (a greeting and an RCPT may take 5 minutes): the mail is
    // accepted, once. Postfix's postscreen sends "220-" and the rest of its
    // greeting 6 s later.
    {
        const auto success = [] {
            return std::vector<Entry>{
                Success("From: Sender <from@example.com>\r\nTo: to@example.com\r\n")};
        };
        const std::pair<const char*, int> greetings[] = {{"fault.slow.greeting_3s", 3},
                                                         {"fault.slow.greeting_8s", 8}};
        for (const auto& [name, seconds] : greetings) {
            add(name,
                serve(SmtpScript()
                          .Silence(std::chrono::seconds(seconds))
                          .Send(test::kWellBehavedGreeting)
                          .Serve()),
                FaultMail(), 0, success(), SeenBy{VerbsBefore(Where::EndOfData), true, true},
                seconds);
            status(kAccepted);
        }
        add("fault.slow.greeting_postscreen_6s",
            serve(SmtpScript()
                      .SendPieces({"220-localhost wait for it\r\n", test::kWellBehavedGreeting},
                                  milliseconds(6000))
                      .Serve()),
            FaultMail(), 0, success(), SeenBy{VerbsBefore(Where::EndOfData), true, true}, 6);
        status(kAccepted);
        const std::pair<const char*, int> rcpts[] = {{"fault.slow.rcpt_3s", 3},
                                                     {"fault.slow.rcpt_8s", 8}};
        for (const auto& [name, seconds] : rcpts) {
            add(name,
                serve(Before(Where::RcptTo)
                          .Silence(std::chrono::seconds(seconds))
                          .Send("250 2.1.5 OK after a lookup\r\n")
                          .Serve()),
                FaultMail(), 0, success(), SeenBy{VerbsBefore(Where::EndOfData), true, true},
                seconds);
            status(kAccepted);
        }
    }

    // Slow but sound servers: the mail is accepted, once.
    {
        auto late = serve(Before(Where::EndOfData)
                              .Silence(milliseconds(3000))
                              .Send("250 2.0.0 queued after a scan\r\n")
                              .Serve());
        add("fault.end_of_data.late_250", late, FaultMail(), 0,
            {Success("From: Sender <from@example.com>\r\nTo: to@example.com\r\n")},
            SeenBy{VerbsBefore(Where::EndOfData), true, true}, 3.0);
        status("250 2.0.0 queued after a scan");

        // 4.5 s for the reply, never 2 s without a byte.
        auto drip = serve(Before(Where::Mail)
                              .SendPieces({"2", "5", "0", " O", "K\r\n"}, milliseconds(1100))
                              .Serve());
        add("fault.mail.drip_within_limit", drip, FaultMail(), 0,
            {Success("From: Sender <from@example.com>\r\nTo: to@example.com\r\n")},
            SeenBy{VerbsBefore(Where::EndOfData), true, true}, 4.5);
        status(kAccepted);
    }
    return cases;
}

}  // namespace quor::e2e
