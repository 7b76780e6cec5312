// A scriptable SMTP server on the loopback interface, for tests.
//
// The server listens on 127.0.0.1 on an ephemeral port (Port()), accepts any
// number of connections, and runs each on its own thread. What it does on a
// connection is an SmtpScript: a list of steps (send a text, send it in
// pieces, wait for a command line or for message data, stay silent, close,
// reset) or, with Serve(), the answers of a well-behaved server. It records
// every byte each client sent.
//
//   ScriptedSmtpServer server;                      // well-behaved, any number of clients
//   ... send mail to 127.0.0.1:server.Port() ...
//   SmtpSession s = server.Session(0);              // waits for the first session to end
//   EXPECT_EQ(s.messages.at(0), expectedData);
//
//   ScriptedSmtpServer slow(SmtpScript()
//       .SendPieces({"22", "0 hi\r\n"}, std::chrono::milliseconds(100))
//       .Answer("250 hello\r\n")
//       .Serve());
//
// The server talks to the operating system directly, never through the
// library's system-call table, so faults injected into the table leave it
// untouched. Texts are raw bytes: every "\r\n" is written out by the script.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quor::test {

// Replies of Serve(), keyed by the command verb in upper case ("HELO",
// "MAIL", "RCPT", "DATA", "QUIT", "GARBAGE", ...); the key "." is the reply
// to the end of message data. A reply is sent exactly as given; an empty
// reply means "do not answer this command". A "DATA" reply that does not
// begin with "354" is a refusal: no data phase follows.
using SmtpReplies = std::map<std::string, std::string>;

class SmtpScript {
public:
    struct Step {
        enum class Kind { Send, ReadLine, ReadData, Silence, Stall, Close, Abort, Serve };
        Kind kind;
        std::string text;                    // Send
        std::chrono::milliseconds duration;  // Silence, Stall
        SmtpReplies replies;                 // Serve
    };

    // Sends `text` as it stands.
    SmtpScript& Send(std::string text);
    // Sends each piece separately, with `gap` of silence between two pieces.
    SmtpScript& SendPieces(const std::vector<std::string>& pieces, std::chrono::milliseconds gap);
    // Waits for one command line (up to and including its "\r\n").
    SmtpScript& ReadLine();
    // Waits for one command line, then sends `text`.
    SmtpScript& Answer(std::string text);
    // Waits for message data up to and including the line ".\r\n".
    SmtpScript& ReadData();
    // Sends nothing for `duration` (what the client sends meanwhile is recorded).
    SmtpScript& Silence(std::chrono::milliseconds duration);
    // Neither sends nor reads for `duration`: what the client sends meanwhile
    // stays in the socket buffers, so a long send blocks.
    SmtpScript& Stall(std::chrono::milliseconds duration);
    // Ends the server's side of the stream (the client reads end of stream),
    // records what the client still sends until it closes, then closes.
    SmtpScript& Close();
    // Resets the connection at once (the client's next receive fails).
    SmtpScript& Abort();
    // Answers like a well-behaved server for the rest of the connection:
    // "250" to HELO, EHLO, MAIL, RCPT, RSET and NOOP, "354" to DATA followed
    // by the data phase and "250", "221" to QUIT (then Close), "500" to any
    // other command; `replies` replaces single answers.
    SmtpScript& Serve(SmtpReplies replies = {});

    // The greeting "220 ..." followed by Serve(replies).
    static SmtpScript WellBehaved(SmtpReplies replies = {});

    const std::vector<Step>& Steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

// The greeting that WellBehaved() sends.
inline constexpr const char* kWellBehavedGreeting = "220 localhost test SMTP server ready\r\n";

// What one client did on one connection.
struct SmtpSession {
    std::string received;               // every byte the client sent, in order
    std::vector<std::string> commands;  // each line read as a command, without its "\r\n"
    // Each data phase as the client sent it (no dot removed), up to the line
    // end before the closing "." line; that line end and ".\r\n" excluded.
    std::vector<std::string> messages;
    bool clientClosed = false;  // the client closed its side of the connection
    bool finished = false;      // the server is done with the connection
    std::string error;          // why the script could not run as written; empty if it did
};

class ScriptedSmtpServer {
public:
    enum class Loopback { IPv4, IPv6 };

    // Every connection follows `script`.
    explicit ScriptedSmtpServer(SmtpScript script = SmtpScript::WellBehaved());
    // The same, listening on ::1 for Loopback::IPv6.
    ScriptedSmtpServer(SmtpScript script, Loopback where);
    // Connection k follows scripts[k]; connections after the last script follow the last one.
    explicit ScriptedSmtpServer(std::vector<SmtpScript> scripts);
    // Stops listening, ends every connection and joins every thread.
    ~ScriptedSmtpServer();
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    uint16_t Port() const;
    // Closes the listening socket: later connections are refused. Sessions
    // already running go on.
    void StopListening();

    // Number of connections accepted so far.
    size_t ConnectionCount() const;
    // Copies of all sessions so far, in the order the connections were accepted.
    std::vector<SmtpSession> Sessions() const;
    // Waits until at least `count` sessions have finished; false on time-out.
    bool WaitForSessions(size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for session `index` to finish and returns it (a session with
    // `error` set when it does not finish within `timeout`).
    SmtpSession Session(size_t index,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // A loopback port on which nothing listens: connecting to it is refused.
    // It stays bound until the process ends, so no other server takes it.
    static uint16_t RefusingPort();

    // Whether a socket can be bound to ::1 (false where the kernel has no
    // IPv6).
    static bool IPv6LoopbackUsable();
    // Binds [::1]:`port` without listening, until the process ends, so that
    // a connect there is refused; false when the port is taken.
    static bool RefuseOnIPv6(uint16_t port);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A listener on 127.0.0.1 that never accepts, with its accept queue filled
// by connections of its own: a connect to it gets no answer to its SYNs,
// like a server behind a firewall that drops them.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    uint16_t Port() const;
    // Whether a connect to it was seen to hang.
    bool Full() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quor::test
