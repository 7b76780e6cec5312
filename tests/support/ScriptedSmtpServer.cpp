/*
 * Runs a real TCP server on the loopback address that plays a prepared list of steps to each
 * client and records what the client sent. One thread accepts connections; each connection gets
 * the next index, a session record, a script and a thread of its own, which carries out the steps
 * on the socket. The session records are shared between those threads and the test under one
 * mutex, and a condition variable wakes the test when a connection finishes. Shutdown has an order
 * to keep: the accepting thread is joined first, then the connection threads. Two further helpers
 * supply ports that refuse connections and a listener that leaves them unanswered.
 */
#include "ScriptedSmtpServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quor::test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------
// Script

SmtpScript& SmtpScript::Send(std::string text) {
    steps_.push_back({Step::Kind::Send, std::move(text), milliseconds(0), {}});
    return *this;
}

// The gap goes between pieces only: three pieces become Send, Silence, Send, Silence, Send. What
// the client sends during a gap is still received and kept for the next reading step.
SmtpScript& SmtpScript::SendPieces(const std::vector<std::string>& pieces, milliseconds gap) {
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) Silence(gap);
        Send(pieces[i]);
    }
    return *this;
}

SmtpScript& SmtpScript::ReadLine() {
    steps_.push_back({Step::Kind::ReadLine, {}, milliseconds(0), {}});
    return *this;
}

// Accepts whatever line comes and sends the text regardless; the line can be checked afterwards in
// the session's commands.
SmtpScript& SmtpScript::Answer(std::string text) { return ReadLine().Send(std::move(text)); }

SmtpScript& SmtpScript::ReadData() {
    steps_.push_back({Step::Kind::ReadData, {}, milliseconds(0), {}});
    return *this;
}

// The server sends nothing but goes on receiving, so the client's bytes are recorded meanwhile.
// The step ends early when the client closes.
SmtpScript& SmtpScript::Silence(milliseconds duration) {
    steps_.push_back({Step::Kind::Silence, {}, duration, {}});
    return *this;
}

// Unlike Silence, this leaves the socket unread, so what the client sends piles up in the system's
// buffers and a large send can block.
SmtpScript& SmtpScript::Stall(milliseconds duration) {
    steps_.push_back({Step::Kind::Stall, {}, duration, {}});
    return *this;
}

SmtpScript& SmtpScript::Close() {
    steps_.push_back({Step::Kind::Close, {}, milliseconds(0), {}});
    return *this;
}

SmtpScript& SmtpScript::Abort() {
    steps_.push_back({Step::Kind::Abort, {}, milliseconds(0), {}});
    return *this;
}

// The replies are looked up by upper-case verb, with "." standing for the end of the mail data; a
// verb without an entry gets the default reply. Serving runs until the connection is over, so
// steps added after this one are not reached.
SmtpScript& SmtpScript::Serve(SmtpReplies replies) {
    steps_.push_back({Step::Kind::Serve, {}, milliseconds(0), std::move(replies)});
    return *this;
}

SmtpScript SmtpScript::WellBehaved(SmtpReplies replies) {
    SmtpScript script;
    script.Send(kWellBehavedGreeting).Serve(std::move(replies));
    return script;
}

// ---------------------------------------------------------------------------
// Native sockets

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
const NativeSocket kNoSocket = INVALID_SOCKET;
void CloseNative(NativeSocket s) { closesocket(s); }
constexpr int kShutSend = SD_SEND;
constexpr int kSendFlags = 0;
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
void CloseNative(NativeSocket s) { ::close(s); }
constexpr int kShutSend = SHUT_WR;
// Without this flag a send to a client that has gone raises SIGPIPE, which by default ends the
// whole test process; with it, send reports an error that the session can record.
constexpr int kSendFlags = MSG_NOSIGNAL;
#endif

// Starts Winsock 2 for the server's lifetime (nothing to do elsewhere).
class NetworkLibrary {
public:
    NetworkLibrary() {
#ifdef _WIN32
        WSADATA data;
        // Winsock counts its startups, so several of these objects can exist at once as long as
        // each one cleans up exactly once. That is also why copying is ruled out.
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
    }
    ~NetworkLibrary() {
#ifdef _WIN32
        WSACleanup();
#endif
    }
    NetworkLibrary(const NetworkLibrary&) = delete;
    NetworkLibrary& operator=(const NetworkLibrary&) = delete;
};

// Waits up to `wait` for `s` to become readable; true when it is.
bool WaitReadable(NativeSocket s, milliseconds wait) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    // Splits the wait into whole seconds and the rest in microseconds: 1500 ms gives 1 and 500000.
    tv.tv_sec = static_cast<long>(wait.count() / 1000);
    tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
    // A time-out gives 0 and an error -1, and both count as not readable. The peer's end of stream
    // does count as readable, and the following recv then reports it.
    return select(static_cast<int>(s) + 1, &set, nullptr, nullptr, &tv) > 0;
}

// A loopback TCP socket (127.0.0.1, or ::1 for `ipv6`) bound to `port`, or
// to an ephemeral port when it is 0; kNoSocket when it cannot be bound.
NativeSocket BindLoopback(uint16_t& port, bool ipv6 = false) {
    NativeSocket s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s == kNoSocket) return kNoSocket;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        in6->sin6_port = htons(port);
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in->sin_port = htons(port);
        length = sizeof *in;
    }
    const socklen_t bound = length;
    // getsockname reads back the port that the system chose when 0 was asked for. It also
    // overwrites `length`, hence the separate copy for bind. On failure `port` keeps the caller's
    // value.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), bound) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        CloseNative(s);
        return kNoSocket;
    }
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return s;
}

std::string UpperVerb(const std::string& line) {
    std::string verb;
    for (char c : line) {
        if (c == ' ' || c == ':') break;
        verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return verb;
}

// The "." entry answers the end of the mail data, which Serve looks up like a verb. Verbs not
// listed, AUTH for example, get the 500 reply.
std::string DefaultReply(const std::string& verb) {
    if (verb == "HELO" || verb == "EHLO") return "250 localhost\r\n";
    if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP") return "250 OK\r\n";
    if (verb == "DATA") return "354 End data with <CR><LF>.<CR><LF>\r\n";
    if (verb == "QUIT") return "221 Bye\r\n";
    if (verb == ".") return "250 OK: message accepted\r\n";
    return "500 Command not recognized\r\n";
}

// How long a script step waits for the client before it gives up.
constexpr milliseconds kClientPatience(15000);
// The longest single wait, so that a stopping server is noticed soon.
constexpr milliseconds kPollSlice(20);

}  // namespace

// ---------------------------------------------------------------------------
// Server

class ScriptedSmtpServer::Impl {
public:
    Impl(std::vector<SmtpScript> scripts, bool ipv6) : scripts_(std::move(scripts)) {
        // StartWorker picks the last script for surplus connections, so the list must hold at
        // least one.
        if (scripts_.empty()) scripts_.push_back(SmtpScript::WellBehaved());
        listener_ = BindLoopback(port_, ipv6);
        if (listener_ != kNoSocket && listen(listener_, SOMAXCONN) != 0) {
            CloseNative(listener_);
            listener_ = kNoSocket;
        }
        if (listener_ != kNoSocket) {
            // Set before the thread starts, so StopListening cannot take a server that is just
            // starting for one that has already stopped. When the port cannot be bound no thread
            // is started, and Port() stays 0.
            listening_ = true;
            acceptor_ = std::thread([this] { AcceptLoop(); });
        }
    }

    ~Impl() {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        // After the acceptor no new workers appear.
        std::list<Worker> workers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            workers.swap(workers_);
        }
        // Joined without holding the mutex, because a connection thread still needs it to record
        // its last bytes and to finish.
        for (auto& w : workers) w.thread.join();
        if (listener_ != kNoSocket) CloseNative(listener_);
    }

    uint16_t Port() const { return port_; }

    // Returns only after the accepting thread has closed the listening socket, so a later connect
    // finds no listener there. Connections already accepted run on.
    void StopListening() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopListening_ = true;
        changed_.wait(lock, [this] { return !listening_; });
    }

    size_t ConnectionCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sessions_.size();
    }

    // A copy taken at this moment; sessions still running appear with what they have recorded so
    // far.
    std::vector<SmtpSession> Sessions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {sessions_.begin(), sessions_.end()};
    }

    // Counts finished connections in whatever order they end: with `count` 1 this can return true
    // because session 1 is done while session 0 is still running.
    bool WaitForSessions(size_t count, milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return finishedCount_ >= count; });
    }

    // On a time-out the caller still gets what was recorded up to then, with `error` replaced by
    // the time-out text. An index that no connection has reached yet gives an empty session with
    // that text.
    SmtpSession Session(size_t index, milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(mutex_);
        bool done = changed_.wait_for(
            lock, timeout, [&] { return index < sessions_.size() && sessions_[index].finished; });
        if (done) return sessions_[index];
        SmtpSession missing = index < sessions_.size() ? sessions_[index] : SmtpSession{};
        missing.error = "session " + std::to_string(index) + " did not finish in time";
        return missing;
    }

    // --- used by the connection threads, under the mutex ---
    template <class Fn>
    void Update(size_t index, Fn&& fn) {
        // `fn` runs with the mutex held, so it must not call another method that locks it; the
        // mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        fn(sessions_[index]);
    }

    void Finish(size_t index) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_[index].finished = true;
            ++finishedCount_;
        }
        changed_.notify_all();
    }

    bool Stopping() const { return stop_; }

private:
    // Each thread keeps a reference to its own Worker, so these live in a std::list, whose
    // elements keep their address when others are added or when they are spliced into another
    // list.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop() {
        while (!stop_ && !stopListening_) {
            ReapWorkers();
            // The wait is one short slice, so both stop flags are looked at about every 20 ms even
            // when no client comes.
            if (!WaitReadable(listener_, kPollSlice)) continue;
            NativeSocket client = accept(listener_, nullptr, nullptr);
            if (client == kNoSocket) continue;
            StartWorker(client);
        }
        {
            // The socket is closed before `listening_` turns false under the same lock, so whoever
            // waits in StopListening cannot wake while the port is still open.
            std::lock_guard<std::mutex> lock(mutex_);
            CloseNative(listener_);
            listener_ = kNoSocket;
            listening_ = false;
        }
        changed_.notify_all();
    }

    void StartWorker(NativeSocket client);

    // Joins the threads that have ended, so that a long-lived server does not collect them until
    // its destruction. They are moved out under the lock and joined after it is released.
    void ReapWorkers() {
        std::list<Worker> finished;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = workers_.begin(); it != workers_.end();) {
                // Taken before the splice, since afterwards `it` belongs to the other list and
                // stepping on from it would leave `workers_`.
                auto next = std::next(it);
                if (it->done) finished.splice(finished.end(), workers_, it);
                it = next;
            }
        }
        for (auto& w : finished) w.thread.join();
    }

    // Declared first so that it is destroyed last, after everything that uses sockets.
    NetworkLibrary network_;
    std::vector<SmtpScript> scripts_;
    NativeSocket listener_ = kNoSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stopListening_{false};
    std::thread acceptor_;

    // Guards the sessions, the finished count, `listening_` and the worker list. The two stop
    // flags are atomic and are read without it.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Ordered by acceptance and not shortened while the server lives, so an index handed to a
    // thread stays valid.
    std::deque<SmtpSession> sessions_;
    size_t finishedCount_ = 0;
    bool listening_ = false;
    std::list<Worker> workers_;
};

namespace {

// One connection: runs a script on a client socket and records the session.
class Connection {
public:
    Connection(ScriptedSmtpServer::Impl& server, size_t index, NativeSocket s)
        : server_(server), index_(index), socket_(s) {}
    ~Connection() {
        if (socket_ != kNoSocket) CloseNative(socket_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // A step that returns false ends the script. A script that simply runs out closes the
    // connection politely, unless the client has already ended it; the destructor then closes the
    // socket.
    void Run(const SmtpScript& script) {
        for (const auto& step : script.Steps()) {
            if (!RunStep(step)) break;
        }
        if (socket_ != kNoSocket && !ended_) CloseGracefully();
    }

private:
    using Kind = SmtpScript::Step::Kind;

    bool RunStep(const SmtpScript::Step& step) {
        switch (step.kind) {
            case Kind::Send: return SendText(step.text);
            case Kind::ReadLine: {
                std::string line;
                return ReadLine(line);
            }
            case Kind::ReadData: return ReadData();
            case Kind::Silence: Drain(Clock::now() + step.duration); return true;
            case Kind::Stall:
                // Sleeps in short slices so that destroying the server does not have to wait for
                // the full duration.
                for (auto end = Clock::now() + step.duration;
                     Clock::now() < end && !server_.Stopping();)
                    std::this_thread::sleep_for(kPollSlice);
                return true;
            case Kind::Close: CloseGracefully(); return false;
            case Kind::Abort: AbortConnection(); return false;
            case Kind::Serve: Serve(step.replies); return false;
        }
        return false;
    }

    void Serve(const SmtpReplies& replies) {
        auto replyFor = [&](const std::string& verb) {
            auto it = replies.find(verb);
            return it != replies.end() ? it->second : DefaultReply(verb);
        };
        for (;;) {
            std::string line;
            // A client that leaves without QUIT is not recorded as an error here, unlike one that
            // leaves during a scripted ReadLine step.
            if (!ReadLine(line, /*endOfStreamIsError=*/false)) return;
            std::string verb = UpperVerb(line);
            std::string reply = replyFor(verb);
            if (!SendText(reply)) return;
            // The data phase follows only if the reply really invites it. With a scripted "554 no"
            // for DATA, the client's next line is read as a command again.
            if (verb == "DATA" && reply.rfind("354", 0) == 0) {
                if (!ReadData() || !SendText(replyFor("."))) return;
            } else if (verb == "QUIT") {
                CloseGracefully();
                return;
            }
        }
    }

    bool SendText(const std::string& text) {
        size_t sent = 0;
        // send may take only part of the text, so the loop goes on from what was accepted. An
        // empty text sends nothing and counts as sent.
        while (sent < text.size()) {
            int n =
                send(socket_, text.data() + sent, static_cast<int>(text.size() - sent), kSendFlags);
            if (n <= 0) {
                Fail("send failed");
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Receives what is there (waiting at most until `deadline`); false at end
    // of stream, on an error, on time-out or when the server stops.
    bool ReceiveSome(Clock::time_point deadline) {
        while (!server_.Stopping()) {
            auto now = Clock::now();
            if (now >= deadline) return false;
            auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
            // The cast to milliseconds rounds down, so the extra one keeps the last fraction from
            // becoming a wait of zero that spins: with 7.6 ms left it waits 8, with 500 ms left
            // one slice of 20.
            if (!WaitReadable(socket_, std::min(left + milliseconds(1), kPollSlice))) continue;
            char buffer[4096];
            int n = recv(socket_, buffer, static_cast<int>(sizeof buffer), 0);
            // End of stream and a receive error are treated alike: both set `ended_` and mark the
            // client as closed.
            if (n <= 0) {
                ended_ = true;
                server_.Update(index_, [](SmtpSession& s) { s.clientClosed = true; });
                return false;
            }
            std::string_view bytes(buffer, static_cast<size_t>(n));
            // The bytes go to two places: `pending_`, which the steps consume and only this thread
            // touches, and the session's full record, which the test may read at the same time and
            // which therefore needs the lock.
            pending_.append(bytes);
            server_.Update(index_, [&](SmtpSession& s) { s.received.append(bytes); });
            return true;
        }
        return false;
    }

    // Records what the client sends until `deadline` or its end of stream.
    void Drain(Clock::time_point deadline) {
        while (!ended_ && Clock::now() < deadline && !server_.Stopping()) ReceiveSome(deadline);
    }

    // Looks through the buffered bytes before receiving more, so lines sent together, or just
    // before the client closed, are still handed out one by one.
    bool ReadLine(std::string& line, bool endOfStreamIsError = true) {
        auto deadline = Clock::now() + kClientPatience;
        size_t searched = 0;
        for (;;) {
            size_t end = pending_.find("\r\n", searched);
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                server_.Update(index_, [&](SmtpSession& s) { s.commands.push_back(line); });
                return true;
            }
            // Goes back one byte because a "\r" at the end may be waiting for its "\n": with
            // "NOOP\r" buffered, five bytes, the next search starts at 4.
            searched = pending_.empty() ? 0 : pending_.size() - 1;
            // ReceiveSome may itself set `ended_`, so the flag is read again below to tell a
            // closed connection from a time-out. A stopping server is not recorded as a time-out.
            if (ended_ || !ReceiveSome(deadline)) {
                if (ended_ ? endOfStreamIsError : !server_.Stopping())
                    Fail(ended_ ? "client closed while a command line was expected"
                                : "no command line from the client in time");
                return false;
            }
        }
    }

    bool ReadData() {
        auto deadline = Clock::now() + kClientPatience;
        // The data begins at a line start, so the closing line may be the very
        // first. Each search goes on where the last one stopped (a copy of the
        // data per arrival made a large mail take seconds).
        size_t searched = 0;
        for (;;) {
            const bool first = pending_.starts_with(".\r\n");
            // The line end before the dot belongs to the terminator: for "Hi\r\n.\r\n" `end` is 2,
            // the message is "Hi" and seven bytes are consumed. Doubled dots stay in the message
            // as received.
            const size_t end = first ? 0 : pending_.find("\r\n.\r\n", searched);
            if (end != std::string::npos) {
                std::string message = pending_.substr(0, end);
                pending_.erase(0, first ? 3 : end + 5);
                server_.Update(index_, [&](SmtpSession& s) { s.messages.push_back(message); });
                return true;
            }
            // The terminator is five bytes long, so up to four of them may already be here: with
            // ten bytes buffered, the next search starts at 6.
            searched = pending_.size() >= 4 ? pending_.size() - 4 : 0;
            if (ended_ || !ReceiveSome(deadline)) {
                if (!server_.Stopping())
                    Fail(ended_ ? "client closed during the data phase"
                                : "no end of data from the client in time");
                return false;
            }
        }
    }

    void CloseGracefully() {
        // Closes only the sending direction, so the client gets the last reply and then the end of
        // stream. Reading on until the client closes too matters because closing a socket with
        // unread data can reset the connection and lose that reply.
        shutdown(socket_, kShutSend);
        Drain(Clock::now() + kClientPatience);
        CloseNative(socket_);
        // Keeps the destructor from closing the handle a second time, when the system may already
        // have given its number to another socket.
        socket_ = kNoSocket;
    }

    void AbortConnection() {
        // A linger time of zero makes the close reset the connection, so the client sees an error
        // instead of an orderly end of stream.
        linger hard{};
        hard.l_onoff = 1;
        hard.l_linger = 0;
        setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                   sizeof hard);
        CloseNative(socket_);
        socket_ = kNoSocket;
    }

    void Fail(const std::string& why) {
        server_.Update(index_, [&](SmtpSession& s) {
            // Keeps the first reason only, since later failures usually follow from it.
            if (s.error.empty()) s.error = why;
        });
    }

    ScriptedSmtpServer::Impl& server_;
    size_t index_;
    NativeSocket socket_;
    std::string pending_;  // received, not yet consumed by a step
    bool ended_ = false;   // the client's end of stream (or an error) was seen
};

}  // namespace

// Runs on the accepting thread alone, so indexes follow the order of acceptance.
void ScriptedSmtpServer::Impl::StartWorker(NativeSocket client) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t index = sessions_.size();
    sessions_.emplace_back();
    // With two scripts, connections 0, 1 and 2 get scripts 0, 1 and 1. The thread may keep the
    // reference because `scripts_` does not change after construction.
    const SmtpScript& script = scripts_[std::min(index, scripts_.size() - 1)];
    Worker& worker = workers_.emplace_back();
    worker.thread = std::thread([this, index, client, &script, &worker] {
        {
            // The inner scope closes the socket before Finish, so a test woken by the finished
            // session finds the connection already closed.
            Connection connection(*this, index, client);
            connection.Run(script);
        }
        Finish(index);
        // Must remain the last statement: once it is set, the accepting thread may join this
        // thread and destroy the Worker.
        worker.done = true;
    });
}

// ---------------------------------------------------------------------------

ScriptedSmtpServer::ScriptedSmtpServer(SmtpScript script)
    : ScriptedSmtpServer(std::vector<SmtpScript>{std::move(script)}) {}

ScriptedSmtpServer::ScriptedSmtpServer(std::vector<SmtpScript> scripts)
    : impl_(std::make_unique<Impl>(std::move(scripts), false)) {}

ScriptedSmtpServer::ScriptedSmtpServer(SmtpScript script, Loopback where)
    : impl_(std::make_unique<Impl>(std::vector<SmtpScript>{std::move(script)},
                                   where == Loopback::IPv6)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
ScriptedSmtpServer::~ScriptedSmtpServer() = default;

uint16_t ScriptedSmtpServer::Port() const { return impl_->Port(); }
void ScriptedSmtpServer::StopListening() { impl_->StopListening(); }
size_t ScriptedSmtpServer::ConnectionCount() const { return impl_->ConnectionCount(); }
std::vector<SmtpSession> ScriptedSmtpServer::Sessions() const { return impl_->Sessions(); }

bool ScriptedSmtpServer::WaitForSessions(size_t count, milliseconds timeout) const {
    return impl_->WaitForSessions(count, timeout);
}

SmtpSession ScriptedSmtpServer::Session(size_t index, milliseconds timeout) const {
    return impl_->Session(index, timeout);
}

namespace {

// The sockets behind RefusingPort, bound and never listening, held until the
// process ends: a port given up at once could be taken by a server of a
// test running beside this one before the connect that should be refused.
class HeldPorts {
public:
    ~HeldPorts() {
        for (NativeSocket s : sockets_) CloseNative(s);
    }
    // `port` is a copy that BindLoopback fills with the real number, so asking for 0 returns the
    // port chosen by the system. A result of 0 means that nothing could be bound.
    uint16_t Bind(uint16_t port = 0, bool ipv6 = false) {
        const NativeSocket s = BindLoopback(port, ipv6);
        if (s == kNoSocket) return 0;
        std::lock_guard<std::mutex> guard(lock_);
        sockets_.push_back(s);
        return port;
    }

private:
    NetworkLibrary network_;  // Winsock closes every socket at its last cleanup
    std::mutex lock_;
    std::vector<NativeSocket> sockets_;
};

// Created on first use, which C++ makes thread-safe for a local static, and destroyed at normal
// process exit.
HeldPorts& Held() {
    static HeldPorts held;
    return held;
}

}  // namespace

uint16_t ScriptedSmtpServer::RefusingPort() { return Held().Bind(); }

// False when the port is already taken on ::1 or when IPv6 is not available.
bool ScriptedSmtpServer::RefuseOnIPv6(uint16_t port) { return Held().Bind(port, true) == port; }

// Tries a real bind to a system-chosen port and gives it up at once, so nothing stays reserved.
bool ScriptedSmtpServer::IPv6LoopbackUsable() {
    NetworkLibrary network;
    uint16_t port = 0;
    const NativeSocket s = BindLoopback(port, true);
    if (s == kNoSocket) return false;
    CloseNative(s);
    return true;
}

// ---------------------------------------------------------------------------
// A listener whose accept queue is full

struct FullListener::Impl {
    NetworkLibrary network;
    NativeSocket listener = kNoSocket;
    // Kept open for the object's lifetime, since they are what fills the queue.
    std::vector<NativeSocket> clients;
    uint16_t port = 0;
    bool full = false;
};

FullListener::FullListener() : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.listener = BindLoopback(d.port);
    // An early return leaves `full` false, so a test has to ask Full() before it relies on
    // connects hanging.
    if (d.listener == kNoSocket || listen(d.listener, 0) != 0) return;
    // Clients that connect and are never accepted, until one does not get
    // through within a second: from then on the listener drops every SYN.
    for (int i = 0; i < 32 && !d.full; ++i) {
        NativeSocket c = socket(AF_INET, SOCK_STREAM, 0);
        if (c == kNoSocket) return;
#ifdef _WIN32
        u_long on = 1;
        ioctlsocket(c, FIONBIO, &on);
#else
        // Non-blocking, so connect returns at once and the select below bounds the wait; a
        // blocking connect to a full queue could hang far longer.
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
#endif
        d.clients.push_back(c);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(d.port);
        connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(c, &writable);
        timeval wait{1, 0};
        // Zero means that one second passed without the connect completing. A select error gives
        // -1 and is not taken for a full queue.
        d.full = select(static_cast<int>(c) + 1, nullptr, &writable, nullptr, &wait) == 0;
    }
}

FullListener::~FullListener() {
    for (NativeSocket c : impl_->clients) CloseNative(c);
    if (impl_->listener != kNoSocket) CloseNative(impl_->listener);
}

uint16_t FullListener::Port() const { return impl_->port; }
bool FullListener::Full() const { return impl_->full; }

}  // namespace quor::test
