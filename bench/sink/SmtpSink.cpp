/*
 * Speaks just enough SMTP on the loopback address to accept mail, count it and discard it. Start
 * opens one listening socket per thread on a shared port, and each thread runs a SinkWorker, an
 * epoll loop that owns the connections it accepted. Received bytes pass from Serve through Take to
 * Command or TakeData; replies pass through Reply to Write, in delay mode after waiting for
 * FlushDue. Workers share the sink's options, counters, capture flag and stop eventfd, so the
 * options are set before the threads start. Stop signals the eventfd and joins the threads before
 * closing it.
 */
#include "SmtpSink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <string_view>
#include <unordered_map>

namespace quor::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Replies include their own CR LF. Delay mode queues views of them without copying, so any text
// given to Reply must live as long as these literals do.
constexpr std::string_view kGreeting = "220 sink.example ESMTP bench sink\r\n";
constexpr std::string_view kHelo = "250 sink.example\r\n";
// The hyphen after the first code announces another line and the space marks the last one.
// 8BITMIME is the only extension offered.
constexpr std::string_view kEhlo = "250-sink.example\r\n250 8BITMIME\r\n";
constexpr std::string_view kOk = "250 2.0.0 Ok\r\n";
constexpr std::string_view kMailOk = "250 2.1.0 Ok\r\n";
constexpr std::string_view kRcptOk = "250 2.1.5 Ok\r\n";
constexpr std::string_view kData = "354 End data with <CR><LF>.<CR><LF>\r\n";
constexpr std::string_view kQueued = "250 2.0.0 Ok: queued\r\n";
constexpr std::string_view kBye = "221 2.0.0 Bye\r\n";
constexpr std::string_view kUnknown = "500 5.5.2 Error: command not recognized\r\n";
// The first CR LF also ends the last line of the mail.
constexpr std::string_view kEndOfData = "\r\n.\r\n";

constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kMaxCommandLine = 64 * 1024;

// Ignores ASCII case in the line, while verb must be given in upper case. The verb has to end
// there or be followed by a space or colon: "mail FROM:<a>" matches MAIL, "DATAX" doesn't match
// DATA.
bool VerbIs(std::string_view line, std::string_view verb) {
    if (line.size() < verb.size()) return false;
    for (size_t i = 0; i < verb.size(); ++i) {
        char c = line[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != verb[i]) return false;
    }
    return line.size() == verb.size() || line[verb.size()] == ' ' || line[verb.size()] == ':';
}

struct Connection {
    // Tells this connection from an earlier one that had the same descriptor number.
    uint64_t id = 0;
    bool inData = false;
    bool quitting = false;  // close once the output is out
    bool capturing = false;
    std::string commands;  // an incomplete command line
    char tail[4] = {};     // the last data bytes seen, for an end marker split over reads
    size_t tailLength = 0;
    std::string out;  // replies not yet written
    // Whether EPOLLOUT is currently registered, so that Rewatch calls epoll_ctl only on a change.
    bool wantWrite = false;
    // Replies with their due times. The delay is the same for all, so the front is due first and
    // the order of replies is kept.
    std::deque<std::pair<Clock::time_point, std::string_view>> delayed;
    std::string captured;
};

}  // namespace

// One thread's event loop. It takes ownership of the listening descriptor, and its connections are
// touched by this thread alone, so they need no locks.
class SinkWorker {
public:
    SinkWorker(SmtpSink& sink, int listenFd) : sink_(sink), listenFd_(listenFd) {}
    SinkWorker(const SinkWorker&) = delete;
    SinkWorker& operator=(const SinkWorker&) = delete;

    ~SinkWorker() {
        for (auto& [fd, connection] : connections_) ::close(fd);
        if (epollFd_ >= 0) ::close(epollFd_);
        ::close(listenFd_);
    }

    // Epoll is level-triggered here: whatever a single recv leaves behind is reported again, so
    // Serve needn't drain a socket. An interrupted wait gives n = -1, skips the event loop and
    // carries on.
    void Run() {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) return;
        Watch(listenFd_, EPOLLIN);
        Watch(sink_.stopFd_, EPOLLIN);
        epoll_event events[64];
        for (;;) {
            const int n = ::epoll_wait(epollFd_, events, 64, NextTimeout());
            if (n < 0 && errno != EINTR) return;
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                // The eventfd is never read, so it stays readable and one write ends every worker.
                if (fd == sink_.stopFd_) return;
                if (fd == listenFd_) {
                    AcceptAll();
                } else {
                    Serve(fd, events[i].events);
                }
            }
            FlushDue();
        }
    }

private:
    void Watch(int fd, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = fd;
        ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    }

    // Asks for EPOLLOUT only while output is pending. A socket is writable most of the time, so
    // leaving it on would wake the loop constantly.
    void Rewatch(int fd, Connection& connection) {
        const bool want = !connection.out.empty();
        if (want == connection.wantWrite) return;
        connection.wantWrite = want;
        epoll_event event{};
        event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        event.data.fd = fd;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event);
    }

    void AcceptAll() {
        for (;;) {
            // The listener is non-blocking, so accept4 fails once the queue is empty and the loop
            // ends instead of stalling the worker.
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sink_.connections_.fetch_add(1, std::memory_order_relaxed);
            Connection& connection = connections_[fd];
            connection = Connection{};
            connection.id = ++lastId_;
            // Registration comes before the greeting, because Reply can end in Rewatch, whose
            // EPOLL_CTL_MOD works only on a descriptor already in the set.
            Watch(fd, EPOLLIN);
            Reply(fd, connection, kGreeting);
        }
    }

    void Serve(int fd, uint32_t events) {
        const auto found = connections_.find(fd);
        if (found == connections_.end()) return;
        Connection& connection = found->second;
        if (events & (EPOLLERR | EPOLLHUP)) return Close(fd);
        if (events & EPOLLOUT) {
            // False means the connection was erased and the reference is dangling, so nothing may
            // touch it afterwards.
            if (!Write(fd, connection)) return;
        }
        if (!(events & EPOLLIN)) return;
        const ssize_t n = ::recv(fd, buffer_, sizeof buffer_, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Close(fd);
        if (n < 0) return;
        // Silent mode still reads and discards, so the peer's sends don't stall and its close is
        // noticed.
        if (sink_.options_.mode == SinkMode::Silent) return;
        Take(fd, connection, std::string_view(buffer_, static_cast<size_t>(n)));
    }

    // Feeds received bytes through the command and data states.
    void Take(int fd, Connection& connection, std::string_view bytes) {
        // One read may hold several commands, or the end of a mail followed by the next command,
        // so the loop runs until the bytes are used up or the connection is closed.
        while (!bytes.empty()) {
            if (connection.inData) {
                const size_t used = TakeData(connection, bytes);
                bytes.remove_prefix(used);
                if (connection.inData) return;
                sink_.mails_.fetch_add(1, std::memory_order_relaxed);
                if (!Reply(fd, connection, kQueued)) return;
                continue;
            }
            const size_t newline = bytes.find('\n');
            if (newline == std::string_view::npos) {
                connection.commands.append(bytes);
                // Bounds the memory taken by a peer that never sends a newline.
                if (connection.commands.size() > kMaxCommandLine) connection.commands.clear();
                return;
            }
            connection.commands.append(bytes.substr(0, newline));
            bytes.remove_prefix(newline + 1);
            // The line is moved into a local because Command may destroy the connection while
            // still using the text.
            std::string line = std::move(connection.commands);
            connection.commands.clear();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!Command(fd, connection, line)) return;
        }
    }

    // Returns false when the connection was closed.
    bool Command(int fd, Connection& connection, std::string_view line) {
        // Arguments and command order aren't checked: RCPT without MAIL gets its 250 as well. Only
        // DATA and QUIT change the connection's state.
        if (VerbIs(line, "HELO")) return Reply(fd, connection, kHelo);
        if (VerbIs(line, "EHLO")) return Reply(fd, connection, kEhlo);
        if (VerbIs(line, "MAIL")) return Reply(fd, connection, kMailOk);
        if (VerbIs(line, "RCPT")) return Reply(fd, connection, kRcptOk);
        if (VerbIs(line, "RSET") || VerbIs(line, "NOOP")) return Reply(fd, connection, kOk);
        if (VerbIs(line, "DATA")) {
            connection.inData = true;
            // The data begins at a line start: ".\r\n" at once is an empty mail.
            std::memcpy(connection.tail, "\r\n", 2);
            connection.tailLength = 2;
            // The atomic exchange lets just one mail across all workers be captured, the first to
            // reach DATA. Without a capture path the flag isn't touched.
            connection.capturing =
                !sink_.options_.capturePath.empty() && !sink_.captured_.exchange(true);
            return Reply(fd, connection, kData);
        }
        if (VerbIs(line, "QUIT")) {
            // Set before the reply, since Write may send everything at once and then decides
            // whether to close.
            connection.quitting = true;
            return Reply(fd, connection, kBye);
        }
        return Reply(fd, connection, kUnknown);
    }

    // Consumes data up to and with the end-of-data line; returns the bytes used.
    size_t TakeData(Connection& connection, std::string_view bytes) {
        size_t end = std::string_view::npos;  // offset in bytes just past the marker
        // A marker that begins in the tail of earlier reads.
        char joined[8];
        // A marker begun in earlier reads has at least one of its five bytes in the tail, so four
        // new bytes are enough to complete it.
        const size_t head = std::min<size_t>(bytes.size(), 4);
        std::memcpy(joined, connection.tail, connection.tailLength);
        std::memcpy(joined + connection.tailLength, bytes.data(), head);
        const std::string_view edge(joined, connection.tailLength + head);
        const size_t at = edge.find(kEndOfData);
        if (at != std::string_view::npos) {
            // With a tail of "t\r\n." and new bytes "\r\nQUIT", the marker is found at 1 and end
            // is 1 + 5 - 4 = 2, leaving QUIT for Take. This edge is searched first because a
            // marker starting there precedes any within the new bytes.
            end = at + kEndOfData.size() - connection.tailLength;
        } else if (const void* hit =
                       ::memmem(bytes.data(), bytes.size(), kEndOfData.data(), kEndOfData.size())) {
            end = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) +
                  kEndOfData.size();
        }
        const size_t used = end == std::string_view::npos ? bytes.size() : end;
        if (connection.capturing) connection.captured.append(bytes.substr(0, used));
        if (end == std::string_view::npos) {
            // Keep the last four bytes of the stream seen so far.
            char last[8];
            // Joining old tail and new bytes also handles tiny reads: "ab\r\n" followed by "."
            // makes five bytes, of which "b\r\n." is kept.
            std::memcpy(last, connection.tail, connection.tailLength);
            const size_t keep = std::min<size_t>(bytes.size(), 4);
            std::memcpy(last + connection.tailLength, bytes.data() + bytes.size() - keep, keep);
            const size_t total = connection.tailLength + keep;
            connection.tailLength = std::min<size_t>(total, 4);
            std::memcpy(connection.tail, last + total - connection.tailLength,
                        connection.tailLength);
            return used;
        }
        connection.inData = false;
        if (connection.capturing) WriteCapture(connection);
        return used;
    }

    // Writes the bytes as received, so leading dots doubled by the sender stay doubled. The marker
    // is cut here rather than in TakeData because part of it may have been stored by an earlier
    // read.
    void WriteCapture(Connection& connection) {
        std::string& data = connection.captured;
        // Without the end-of-data line: "\r\n.\r\n", or ".\r\n" for an empty mail.
        data.resize(data.size() >= kEndOfData.size() ? data.size() - kEndOfData.size() : 0);
        if (FILE* file = std::fopen(sink_.options_.capturePath.c_str(), "wb")) {
            std::fwrite(data.data(), 1, data.size(), file);
            std::fclose(file);
        }
        connection.capturing = false;
        // Swapping with an empty string releases the memory, which clear() needn't do.
        std::string().swap(data);
    }

    // Queues a reply (or holds it back in delay mode); false when the
    // connection was closed.
    bool Reply(int fd, Connection& connection, std::string_view text) {
        switch (sink_.options_.mode) {
            case SinkMode::Silent: return true;
            case SinkMode::Delay:
                connection.delayed.emplace_back(
                    Clock::now() + std::chrono::milliseconds(sink_.options_.delayMs), text);
                // Each delayed reply has its own timer, carrying the id so that it can be
                // recognised as stale if the connection closes first.
                timers_.push(Timer{connection.delayed.back().first, fd, connection.id});
                return true;
            case SinkMode::Answer: break;
        }
        connection.out.append(text);
        return Write(fd, connection);
    }

    bool Write(int fd, Connection& connection) {
        while (!connection.out.empty()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the process. On EAGAIN the rest stays in out until EPOLLOUT reports room.
            const ssize_t n =
                ::send(fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) break;
                Close(fd);
                return false;
            }
            connection.out.erase(0, static_cast<size_t>(n));
        }
        // In delay mode the goodbye may still be waiting in delayed while out is empty, so both
        // must be empty before closing.
        if (connection.out.empty() && connection.quitting && connection.delayed.empty()) {
            Close(fd);
            return false;
        }
        Rewatch(fd, connection);
        return true;
    }

    // Closing the descriptor also takes it out of the epoll set. Erasing the entry invalidates
    // references to the connection, while its timers stay queued for FlushDue to skip.
    void Close(int fd) {
        ::close(fd);
        connections_.erase(fd);
    }

    int NextTimeout() const {
        if (timers_.empty()) return -1;
        // Rounded up, so 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the
        // reply is due. An overdue timer gives 0, and no timer at all waits without limit.
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(timers_.top().due - Clock::now());
        return wait.count() < 0 ? 0 : static_cast<int>(wait.count());
    }

    void FlushDue() {
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.top().due <= now) {
            const Timer timer = timers_.top();
            timers_.pop();
            const auto found = connections_.find(timer.fd);
            // The descriptor may be closed by now, or belong to a newer connection whose id
            // differs.
            if (found == connections_.end() || found->second.id != timer.id) continue;
            Connection& connection = found->second;
            // One timer may release several due replies together; their own timers then find
            // nothing left to append.
            while (!connection.delayed.empty() && connection.delayed.front().first <= now) {
                connection.out.append(connection.delayed.front().second);
                connection.delayed.pop_front();
            }
            Write(timer.fd, connection);
        }
    }

    struct Timer {
        Clock::time_point due;
        int fd;
        uint64_t id;
        // Together with std::greater this puts the earliest due time on top of the queue.
        bool operator>(const Timer& other) const { return due > other.due; }
    };

    SmtpSink& sink_;
    int listenFd_;
    int epollFd_ = -1;
    uint64_t lastId_ = 0;
    std::unordered_map<int, Connection> connections_;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    char buffer_[kReadSize];
};

namespace {

// Returns a non-blocking listening socket, or -1 with error filled in. SO_REUSEPORT lets every
// worker bind its own socket to the same port, and the kernel spreads connections among them.
int Listen(uint16_t port, std::string& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4096) != 0) {
        // Built before close, which may overwrite errno.
        error = "bind/listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t BoundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace

SmtpSink::~SmtpSink() { Stop(); }

bool SmtpSink::Start(const SinkOptions& options, std::string& error) {
    options_ = options;
    const int threads = options.threads < 1 ? 1 : options.threads;
    std::vector<int> listeners;
    for (int i = 0; i < threads; ++i) {
        // With port 0 the system picks one for the first socket; the others must then bind that
        // actual port, read back by BoundPort.
        const int fd = Listen(i == 0 ? options.port : port_, error);
        if (fd < 0) {
            for (int open : listeners) ::close(open);
            return false;
        }
        if (i == 0) port_ = BoundPort(fd);
        listeners.push_back(fd);
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        for (int open : listeners) ::close(open);
        return false;
    }
    // Threads start only after every socket and the eventfd exist, so the failure paths above have
    // descriptors to close but no threads to join.
    for (int fd : listeners) {
        workers_.emplace_back([this, fd] {
            // On the heap because the worker contains its 256 KiB read buffer. Its destructor
            // closes the sockets when Run returns.
            auto worker = std::make_unique<SinkWorker>(*this, fd);
            worker->Run();
        });
    }
    return true;
}

// Does nothing before a successful Start or on a second call, so the destructor can call it in any
// case.
void SmtpSink::Stop() {
    if (stopFd_ < 0) return;
    const uint64_t one = 1;
    if (::write(stopFd_, &one, sizeof one) != sizeof one) std::perror("eventfd write");
    // Joined before the eventfd is closed, since the workers are still watching it.
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    ::close(stopFd_);
    stopFd_ = -1;
}

}  // namespace quor::bench
