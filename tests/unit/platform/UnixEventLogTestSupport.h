// Helpers of the Linux event-log tests: standard error captured in a file,
// and a stand-in log daemon.
#pragma once

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace quor::test {

// Standard error goes to a file while the object lives.
class StandardErrorCapture {
public:
    explicit StandardErrorCapture(std::string path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (saved_ >= 0 && fd >= 0) dup2(fd, STDERR_FILENO);
        if (fd >= 0) close(fd);
    }
    ~StandardErrorCapture() { Restore(); }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    // What was written so far; the capture goes on.
    std::string Text() const {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }

private:
    std::string path_;
    int saved_ = -1;
};

// A stand-in log daemon: an AF_UNIX datagram socket bound to a path, removed
// again when the object goes (as a stopped daemon leaves nobody listening).
class DatagramReceiver {
public:
    explicit DatagramReceiver(std::string path) : path_(std::move(path)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 &&
            bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~DatagramReceiver() {
        if (fd_ < 0) return;
        close(fd_);
        unlink(path_.c_str());
    }
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    bool Bound() const { return fd_ >= 0; }

    // The next datagram, or nothing when none comes within the wait.
    std::optional<std::string> Receive(int waitMs = 2000) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, waitMs) != 1) return std::nullopt;
        std::string datagram(65536, '\0');
        const ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
        if (n < 0) return std::nullopt;
        datagram.resize(static_cast<size_t>(n));
        return datagram;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace quor::test

#endif
