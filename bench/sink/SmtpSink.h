// A loopback SMTP sink for the benchmarks: it answers like a mail server
// (greeting, HELO/EHLO, MAIL, RCPT, DATA, end of data, RSET, NOOP, QUIT, and
// 500 for anything else) and throws the mail away. Each worker thread has its
// own listening socket on the shared port (SO_REUSEPORT) and its own epoll
// loop, so the kernel spreads connections over the workers and no lock is
// taken per mail.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quor::bench {

enum class SinkMode {
    Answer,  // replies at once
    Silent,  // accepts and reads, never writes a byte
    Delay,   // every reply, the greeting too, goes out after a delay
};

struct SinkOptions {
    uint16_t port = 0;  // 0: any free port
    int threads = 4;
    SinkMode mode = SinkMode::Answer;
    int delayMs = 50;
    // When set, the data of the first mail (as on the wire, up to and
    // without the end-of-data line) is written to this file.
    std::string capturePath;
};

class SmtpSink {
public:
    SmtpSink() = default;
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;
    ~SmtpSink();

    // Binds 127.0.0.1 and starts the workers; false with a reason otherwise.
    bool Start(const SinkOptions& options, std::string& error);
    void Stop();

    uint16_t Port() const { return port_; }
    uint64_t Mails() const { return mails_.load(std::memory_order_relaxed); }
    uint64_t Connections() const { return connections_.load(std::memory_order_relaxed); }

private:
    friend class SinkWorker;

    SinkOptions options_;
    uint16_t port_ = 0;
    int stopFd_ = -1;  // eventfd: readable once Stop is called
    std::vector<std::thread> workers_;
    std::atomic<uint64_t> mails_{0};
    std::atomic<uint64_t> connections_{0};
    std::atomic<bool> captured_{false};
};

}  // namespace quor::bench
