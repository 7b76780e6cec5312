// End-to-end cases of the whole send-mail call against the scripted loopback
// SMTP server: the reference mail byte for byte, each result code with the
// chain of entries it leaves and the status QuorLastStatus gives, and many
// host threads at once.
//
// Servers are started when the table is built, so that their ports can
// stand in the expected entries; each lives as long as its case.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "E2eHost.h"
#include "E2eMail.h"
#include "support/ReferenceMail.h"
#include "support/ScriptedSmtpServer.h"

namespace quor::e2e {
namespace {

using test::ScriptedSmtpServer;
using test::SmtpScript;

// The entries of a refused TCP connection to 127.0.0.1:port, socket first.
std::vector<Entry> RefusedEntries(uint16_t port) {
    const std::string p = std::to_string(port);
    // Cause first, then the callers that pass it on. Only the socket's entry is matched by its
    // beginning, because an error number follows the bracket; the other two are compared whole,
    // port included.
    return {Begins(Error("CSMTPSocket::Connect: Socket failed to connect. connect returned (")),
            Error("CSMTPSocket::Connect: Failed to connect socket to host ('127.0.0.1') on port (" +
                  p + ")."),
            Error("CSMTPConnection::Connect: Failed to connect to SMTP server ('127.0.0.1') on "
                  "port (" +
                  p + ").")};
}

}  // namespace

// Builds the table in one go: the blocks append cases with their expected result and entries, and
// a last pass attaches the expected status lines by case name. The order of the blocks is the
// order in which the cases run by default. Nothing is sent here; the calls happen later, when the
// host invokes each case's run function.
std::vector<Case> SendMailCases() {
    std::vector<Case> cases;
    WorkDirectory& work = Work();
    // The setting holds for the whole process and stays in force when the cases run later.
    // TempFilesLeft looks only into this directory, so without it a file the library left
    // elsewhere would go unnoticed.
    SetTempDirectory(work.TempDirectory());

    // A case that sends `mail` once to a server of its own and checks what
    // arrived with `check` (given the server).
    auto add = [&](std::string name, std::shared_ptr<ScriptedSmtpServer> server, Mail mail,
                   int32_t result, std::vector<Entry> entries,
                   std::function<bool(ScriptedSmtpServer&)> check = nullptr) {
        // The closure holds its own copy of the Mail and a share of the server, so the server
        // outlives this function. The optional texts in Mail are bare pointers, though, and the
        // copy does not own them: a case registered here has to give them string literals or other
        // storage that lasts until the run. The attachment path is an owned string and has no such
        // limit.
        cases.push_back({std::move(name),
                         [server, mail, check, &work](QuorSendMailFn sendMail) {
                             const int32_t r = mail.Send(sendMail);
                             // Counted after the call for each case added this way, also for mails
                             // that attach no query results and for calls that fail early.
                             bool ok =
                                 Check(work.TempFilesLeft() == 0, "no temporary file is left");
                             // The check stands before ok in the expression so that it still runs,
                             // and prints its own failures, when a temporary file was left behind.
                             if (check && server) ok = check(*server) && ok;
                             // A failed check turns even a correct result into kCheckFailed, which
                             // differs from every expected result in this table, so RunCase
                             // reports the case as failed.
                             return Verdict(r, ok);
                         },
                         result, std::move(entries)});
    };
    auto serve = [](SmtpScript script = SmtpScript::WellBehaved()) {
        return std::make_shared<ScriptedSmtpServer>(std::move(script));
    };

    // The reference mail: every byte on the wire, and the success entry.
    {
        auto server = serve();
        Mail mail;
        mail.server = Endpoint(server->Port());
        mail.from = ref::kFrom;
        mail.to = ref::kTo;
        mail.cc = ref::kCc;
        mail.bcc = ref::kBcc;
        mail.subject = ref::kSubject;
        mail.message = ref::kMessage;
        mail.queryResults = ref::kQueryResults;
        mail.attachment = work.Attachment();
        mail.hasAttachment = true;
        mail.attachQueryResults = true;
        mail.logSuccess = true;
        const std::string header = ref::LoggedHeader();
        // The expected header stops right after "Date: " (the 6 is the length of that text),
        // because what follows depends on the time of the run. Success matches by beginning, so
        // the rest of the logged entry is left uncompared.
        add("mail_whole", server, mail, 0, {Success(header.substr(0, header.find("Date: ") + 6))},
            [](ScriptedSmtpServer& s) {
                const test::SmtpSession session = s.Session(0);
                const std::string got = ref::Normalise(session.received);
                bool ok = Check(got == ref::Transcript(),
                                "the transcript is the reference mail; it was:\n" + got);
                // The search starts at DATA because the envelope before it has to name the blind
                // copy recipient in a RCPT command; only the message itself must not show it.
                const size_t data = session.received.find("DATA\r\n");
                // Check is called before ok is looked at, so both failures are printed when both
                // occur.
                return Check(session.received.find(ref::kBcc, data) == std::string::npos,
                             "Bcc is not in the data") &&
                       ok;
            });
    }

    // A host name: resolved, then connected to.
    {
        auto server = serve();
        Mail m;
        m.server = "localhost:" + std::to_string(server->Port());
        m.subject = "by name";
        // The empty list is an expectation too: with logSuccess unset, a mail that goes through
        // must leave no entry at all.
        add("mail_by_host_name", server, m, 0, {}, [](ScriptedSmtpServer& s) {
            return Check(s.Session(0).messages.size() == 1, "the mail arrived");
        });
    }

    // Result codes and their chains, innermost cause first.
    const std::string never = Endpoint(ScriptedSmtpServer::RefusingPort());
    {
        Mail m;
        m.server = never;
        m.from = "a@x;b@x";
        // Without a server, add leaves out the check of what arrived and looks only at the result,
        // the entries and the temporary files.
        add("sender_with_semicolon", nullptr, m, -3,
            {Error("CSMTPAddressUtils::ParseAddress: Address to parse ('a@x;b@x') contains a ';' "
                   "which can't be handled now."),
             {kEventError, -3, "Failed to parse From address parameter ('a@x;b@x')."}});
        // Safe to change between the two calls, since add took its own copy of m. This sender
        // parses, but to an empty address, so no ParseAddress entry is expected and the message
        // shows '' instead of the given text.
        m.from = "Ann <>";
        add("sender_empty_brackets", nullptr, m, -3,
            {{kEventError, -3, "Failed to add From address to message ('')."}});
    }
    {
        Mail m;
        m.server = never;
        m.to = "<bad";
        // The only recipient is unusable, so the call fails. The code is the same -3 as for a bad
        // sender; the text of the last entry tells the two apart.
        add("to_unparsable", nullptr, m, -3,
            {Error("CSMTPAddressUtils::ParseAddress: Address to parse ('<bad') is badly formed; "
                   "'<' exists without a matching '>' at end of string"),
             Warning("CSMTPAddressUtils::ParseMultipleAddresses: Address substring ('<bad') could "
                     "not be parsed."),
             {kEventError, -3, "Failed to add at least one recipient to message ('<bad')."}});
    }
    {
        auto server = serve();
        Mail m;
        m.server = Endpoint(server->Port());
        m.to = "good@example.com;bad>";
        // One usable recipient is enough for result 0. The bad one still leaves its error and its
        // warning, but not the closing -3 entry that to_unparsable expects.
        add("to_one_good_one_bad", server, m, 0,
            {Error("CSMTPAddressUtils::ParseAddress: Address to parse ('bad>') is badly formed; "
                   "'>' exists without a preceding '<'"),
             Warning("CSMTPAddressUtils::ParseMultipleAddresses: Address substring ('bad>') could "
                     "not be parsed.")},
            [](ScriptedSmtpServer& s) {
                const auto commands = s.Session(0).commands;
                size_t rcpts = 0;
                // The comparison adds 1 for a command that begins with RCPT and 0 for another one.
                // Together with the exact match below, a total of 1 shows that the bad address was
                // not sent to the server in any form.
                for (const auto& c : commands) rcpts += c.rfind("RCPT", 0) == 0;
                return Check(rcpts == 1, "one RCPT") &&
                       Check(std::count(commands.begin(), commands.end(),
                                        "RCPT TO:<good@example.com>") == 1,
                             "RCPT for the good address");
            });
    }
    {
        Mail m;
        m.server = never;
        // An empty text is not the same as none: Mail::Send passes "" on as an empty string and
        // nullptr as a null argument. Only the empty string is an error here.
        m.cc = "";
        add("cc_empty", nullptr, m, -5,
            {Error("CSMTPAddressUtils::ParseMultipleAddresses: Address to parse is empty."),
             {kEventError, -5, "Failed to add at least one copy recipient to message ('')."}});
        // Back to a null argument; otherwise the next case would carry two faulty lists and not
        // test bcc alone.
        m.cc = nullptr;
        m.bcc = "";
        add("bcc_empty", nullptr, m, -6,
            {Error("CSMTPAddressUtils::ParseMultipleAddresses: Address to parse is empty."),
             {kEventError, -6,
              "Failed to add at least one blind copy recipient to message ('')."}});
    }
    {
        Mail m;
        m.server = never;
        m.hasAttachment = true;
        m.attachment = work.Missing();
        // Matched by its beginning because the system's error number follows the bracket. The path
        // is known when the table is built, so it can be part of the expected text.
        add("attachment_missing", nullptr, m, -7,
            {Begins(Error("CSMTPAttachment::Attach: Failed to open file ('" + work.Missing() +
                          "').  CreateFile returned (")),
             {kEventError, -7, "Failed to initialize attachment ('" + work.Missing() + "')."}});
        // hasAttachment stays true, so the call gets an empty path and not a null argument, which
        // would mean a mail without an attachment.
        m.attachment = "";
        add("attachment_empty_path", nullptr, m, -7,
            {Error("CSMTPAttachment::Attach: file name parameter is empty."),
             {kEventError, -7, "Failed to initialize attachment ('')."}});
    }
    {
        // A temporary directory that does not exist: no file can be made in it.
        Mail m;
        m.server = never;
        m.queryResults = "rows";
        m.attachQueryResults = true;
        const std::string absent = work.AbsentDirectory(), present = work.TempDirectory();
        // Added directly and not through add, because the temporary directory has to be switched
        // around the call itself. Both paths are captured as copies, since the locals are gone
        // when the case runs.
        cases.push_back(
            {"temp_directory_missing",
             [m, absent, present](QuorSendMailFn sendMail) {
                 SetTempDirectory(absent);
                 const int32_t r = m.Send(sendMail);
                 // Must come before the return: the setting is process-wide, and later cases that
                 // attach query results would fail with -8 if it stayed on the absent directory.
                 SetTempDirectory(present);
                 return r;
             },
             -8,
             {Begins({kEventError, -8,
                      "Failed to generate unique temp file name.  GetTempFileName returned ("})}});
    }
    {
        // Refused while the query-results file exists: it is deleted, then -9.
        const uint16_t port = ScriptedSmtpServer::RefusingPort();
        Mail m;
        m.server = Endpoint(port);
        m.queryResults = "rows";
        m.attachQueryResults = true;
        // Success logging is on to show that a failed call writes no success entry.
        m.logSuccess = true;
        std::vector<Entry> entries = RefusedEntries(port);
        // The export's own entry closes the chain and is the only one that carries the result code
        // as its event id; the three before it have id 0.
        entries.push_back(
            {kEventError, -9, "Failed to connect to SMTP Server ('" + m.server + "')."});
        // That the query-results file is gone afterwards is verified by the temporary file count
        // in add.
        add("connect_refused_with_query_file", nullptr, m, -9, entries);
    }
    {
        // A well-behaved server except for its answer to RCPT, so the greeting and the sender
        // still succeed and the failure falls on the recipient.
        auto server = serve(SmtpScript::WellBehaved({{"RCPT", "550 no such user\r\n"}}));
        Mail m;
        m.server = Endpoint(server->Port());
        m.queryResults = "rows";
        m.attachQueryResults = true;
        m.logSuccess = true;
        // Each layer adds one entry: reading the reply, the RCPT command, the message, the export.
        // The logged command keeps its line end, while the logged reply has lost it.
        add("rcpt_refused", server, m, -10,
            {Error("CSMTPConnection::ReadResponse: Expected response (250) does not match "
                   "received response (550).\r\nLast command response: '550 no such user'"),
             Error("CSMTPConnection::SendRCPTCommand: Unexpected response was received for "
                   "('RCPT TO:<to@example.com>\r\n') command."),
             Error("CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
                   "('to@example.com')."),
             {kEventError, -10, "Failed to send message via SMTP Server ('" + m.server + "')."}},
            [](ScriptedSmtpServer& s) {
                const auto commands = s.Session(0).commands;
                // A refused recipient must still end the session in order: QUIT is the last
                // command, and no message data was begun.
                return Check(!commands.empty() && commands.back() == "QUIT", "QUIT at the end") &&
                       Check(std::count(commands.begin(), commands.end(), "DATA") == 0, "no DATA");
            });
    }
    {
        auto server = serve(SmtpScript::WellBehaved({{"QUIT", "500 what\r\n"}}));
        Mail m;
        m.server = Endpoint(server->Port());
        m.subject = "quit";
        m.logSuccess = true;
        // The mail was already accepted when QUIT is refused, so the call returns 0. Here -11
        // appears only as the event id of a warning, and the success entry still follows it.
        add("quit_refused", server, m, 0,
            {Error("CSMTPConnection::ReadResponse: Expected response (221) does not match "
                   "received response (500).\r\nLast command response: '500 what'"),
             Error("CSMTPConnection::Disconnect: Unexpected response was received for "
                   "('QUIT\r\n') command."),
             {kEventWarning, -11, "Failed to disconnect from SMTP Server ('" + m.server + "')."},
             Success(
                 "From: Sender <from@example.com>\r\nTo: to@example.com\r\nSubject: quit\r\n")});
    }

    // Many host threads at once, each mail with its query results attached:
    // every call gets 0, every mail arrives once, every entry is whole.
    {
        // Fixed once, when the table is built, because the body of the case and the number of
        // expected entries both depend on it: 16 threads with 20 mails each make 320 of both.
        const int kThreads = HostThreads(16);
        constexpr int kMailsPerThread = 20;
        auto server = serve();
        const std::string endpoint = Endpoint(server->Port());
        // The entries of different threads may come in any order, so the expected ones are
        // identical and end before the number in the subject. RunCase then prints them as one
        // expect line with their count.
        cases.push_back(
            {"threads_mail",
             [server, endpoint, &work, kThreads](QuorSendMailFn sendMail) {
                 std::atomic<int> failed{0};
                 std::vector<std::thread> threads;
                 for (int t = 0; t < kThreads; ++t) {
                     // t is copied because the loop goes on changing it while the thread starts.
                     // The rest is captured by reference and lives until the joins below.
                     threads.emplace_back([&, t] {
                         for (int i = 0; i < kMailsPerThread; ++i) {
                             const std::string subject =
                                 "mail " + std::to_string(t) + "-" + std::to_string(i);
                             Mail m;
                             m.server = endpoint;
                             // Mail keeps only the pointer; the string is local to this round of
                             // the loop and outlives the Send.
                             m.subject = subject.c_str();
                             m.message = "body\n";
                             m.queryResults = subject.c_str();
                             m.attachQueryResults = true;
                             m.logSuccess = true;
                             if (m.Send(sendMail) != 0) ++failed;
                         }
                     });
                 }
                 for (auto& thread : threads) thread.join();
                 // One session per call is expected. The sessions are waited for before they are
                 // read, as the server works on threads of its own and may still be closing one
                 // after the last call has returned.
                 const size_t kMails = static_cast<size_t>(kThreads) * kMailsPerThread;
                 bool ok = Check(failed == 0, "every call returned 0") &&
                           Check(server->WaitForSessions(kMails), "every session ended");
                 // A multiset and not a set, so that a mail delivered twice counts twice instead
                 // of vanishing.
                 std::multiset<std::string> subjects;
                 for (const auto& session : server->Sessions()) {
                     for (const auto& data : session.messages) {
                         const size_t at = data.find("Subject: ");
                         // Takes the text between "Subject: " (9 characters) and the end of its
                         // line. With "Subject: mail 3-7\r\n" at position 0, the line end is at
                         // 17, and 17 - 0 - 9 leaves the 8 characters of "mail 3-7".
                         if (at != std::string::npos)
                             subjects.insert(data.substr(at + 9, data.find("\r\n", at) - at - 9));
                     }
                 }
                 // The right total and, below, a count of 1 for each subject together rule out
                 // lost, doubled and unknown mails.
                 ok = Check(subjects.size() == kMails, "one message per call") && ok;
                 for (int t = 0; t < kThreads; ++t)
                     for (int i = 0; i < kMailsPerThread; ++i)
                         ok = Check(subjects.count("mail " + std::to_string(t) + "-" +
                                                   std::to_string(i)) == 1,
                                    "mail " + std::to_string(t) + "-" + std::to_string(i) +
                                        " arrived once") &&
                              ok;
                 ok = Check(work.TempFilesLeft() == 0, "no temporary file is left") && ok;
                 return Verdict(0, ok);
             },
             0,
             std::vector<Entry>(static_cast<size_t>(kThreads) * kMailsPerThread,
                                Success("From: Sender <from@example.com>\r\nTo: "
                                        "to@example.com\r\nSubject: mail "))});
    }

    // Two threads fail with different codes, one after the other, and then
    // each reads its own status: the other's call did not replace it. (At
    // the same moment: CallStatusTest; here the entries keep their order.)
    {
        auto greylisting = serve(SmtpScript::WellBehaved(
            {{"RCPT", "450 4.2.0 <to@example.com>: Recipient address rejected: Greylisted\r\n"}}));
        auto unknown = serve(SmtpScript::WellBehaved(
            {{"RCPT", "550 5.1.1 <to@example.com>: Recipient address rejected\r\n"}}));
        const std::string first = Endpoint(greylisting->Port()), second = Endpoint(unknown->Port());
        // The entries of one refused recipient, as in rcpt_refused; only the reply code, the reply
        // text and the server differ between the two threads.
        const auto chain = [](int code, const std::string& reply, const std::string& server) {
            return std::vector<Entry>{
                Error("CSMTPConnection::ReadResponse: Expected response (250) does not match "
                      "received response (" +
                      std::to_string(code) + ").\r\nLast command response: '" + reply + "'"),
                Error("CSMTPConnection::SendRCPTCommand: Unexpected response was received for "
                      "('RCPT TO:<to@example.com>\r\n') command."),
                Error("CSMTPConnection::MessageSend: Failed to send RCPT command for recipient "
                      "('to@example.com')."),
                {kEventError, -10, "Failed to send message via SMTP Server ('" + server + "')."}};
        };
        const std::string grey =
            "450 4.2.0 <to@example.com>: Recipient address rejected: Greylisted";
        const std::string refused = "550 5.1.1 <to@example.com>: Recipient address rejected";
        // The first server's chain stands before the second's, which holds only because the
        // threads take turns in the case below.
        std::vector<Entry> entries = chain(450, grey, first);
        for (const Entry& e : chain(550, refused, second)) entries.push_back(e);
        cases.push_back(
            {"threads_status",
             [greylisting, unknown, first, second, grey, refused](QuorSendMailFn sendMail) {
                 // Counts the calls that are over. At 0 only thread 0 may send; its increment to 1
                 // lets thread 1 send; at 2 both go on to read their status.
                 std::atomic<int> turn{0};
                 const auto waitFor = [&turn](int t) {
                     while (turn.load() < t) std::this_thread::yield();
                 };
                 // Each thread writes only its own element, and the elements are read after both
                 // joins, so the arrays need no lock.
                 int32_t results[2] = {};
                 std::string lines[2];
                 int32_t codes[2] = {};
                 const auto run = [&](int self, const std::string& server) {
                     waitFor(self);  // thread 0 calls first, then thread 1
                     Mail m;
                     m.server = server;
                     results[self] = m.Send(sendMail);
                     ++turn;
                     waitFor(2);  // both calls are over
                     // Has to be called on the thread that sent the mail, since the status belongs
                     // to the calling thread; after the joins it would be too late.
                     codes[self] = LastStatus(lines[self]);
                 };
                 std::thread a(run, 0, first), b(run, 1, second);
                 a.join();
                 b.join();
                 bool ok = Check(results[0] == -10 && results[1] == -10, "both calls gave -10");
                 ok = Check(codes[0] == 450 && lines[0] == grey,
                            "the first thread reads 450: " + lines[0]) &&
                      ok;
                 // Both results were compared with -10 above, so -10 stands for the pair; a failed
                 // check replaces it with kCheckFailed.
                 return Verdict(-10, Check(codes[1] == 550 && lines[1] == refused,
                                           "the second thread reads 550: " + lines[1]) &&
                                         ok);
             },
             -10, entries});
    }

    // The status each case leaves on the calling thread: none for the
    // call's own arguments and files.
    const std::pair<const char*, const char*> statuses[] = {
        {"mail_whole", "250 2.0.0 OK: message accepted"},
        {"sender_with_semicolon", ""},
        {"cc_empty", ""},
        {"attachment_missing", ""},
        {"temp_directory_missing", ""},
        {"connect_refused_with_query_file", "421 4.4.1 Connection refused"},
        {"rcpt_refused", "550 5.1.0 no such user"},
        {"quit_refused", "250 2.0.0 OK: message accepted"},
    };
    // Some lines are not the server's own words: a refused connection reads as a 421 although no
    // server answered, and "550 no such user" gains the code 5.1.0. A refused QUIT leaves the 250
    // of the accepted message in place. RunCase reads the status on its own thread, so cases that
    // send from other threads are not listed.
    for (const auto& [name, status] : statuses) {
        const auto c = std::find_if(cases.begin(), cases.end(),
                                    [name = name](const Case& k) { return k.name == name; });
        // A name without a case is passed over silently, so renaming a case means renaming it in
        // the list as well, or its status is no longer compared.
        if (c != cases.end()) c->expectedStatus = status;
    }
    return cases;
}

}  // namespace quor::e2e
