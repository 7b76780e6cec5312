// Helpers for the platform tests: 16-bit literals, a scratch directory and a
// connected loopback TCP pair made with the table's socket calls.
#pragma once

#include <filesystem>
#include <string>

#include "platform/SystemCalls.h"
#include "text/Text.h"

#if defined(_WIN32)
#define W16(x) L##x
#else
#define W16(x) u##x
#endif

namespace quor::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it afterwards. Path() ends with the platform's separator.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return path_; }  // UTF-8

private:
    std::string path_;
};

// Starts the socket library for the lifetime of the object (Windows needs it).
class SocketLibrary {
public:
    SocketLibrary();
    ~SocketLibrary();
    SocketLibrary(const SocketLibrary&) = delete;
    SocketLibrary& operator=(const SocketLibrary&) = delete;
};

// Two ends of a TCP connection over 127.0.0.1; false when it cannot be made.
bool MakeLoopbackPair(sys::Socket& client, sys::Socket& server);

// Paths from and to UTF-8.
std::filesystem::path ToPath(const std::string& utf8);
std::string FromPath(const std::filesystem::path& path);

// The system's temporary directory as the table reports it, in UTF-8.
std::string TempPathUtf8();

}  // namespace quor::test
