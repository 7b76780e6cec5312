/*
 * Wraps the system call table and std::filesystem for the platform tests. Paths cross between
 * UTF-8 strings and filesystem paths through ToPath and FromPath, and a ScratchDirectory is built
 * on the temporary path the table reports, keeping its own path as UTF-8 until its destructor
 * removes the tree. MakeLoopbackPair mixes table calls with native ones, so Native and CloseNative
 * hide how the two socket types differ. On Windows a SocketLibrary has to be alive before sockets
 * are made and until they are closed.
 */
#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/TestText.h"

#if defined(_WIN32)
#include "platform/WindowsHeaders.h"
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quor::test {
namespace {

#if defined(_WIN32)
using NativeSocket = SOCKET;
using AddressLength = int;
NativeSocket Native(sys::Socket s) { return s; }
void CloseNative(NativeSocket s) { ::closesocket(s); }
#else
using NativeSocket = int;
using AddressLength = socklen_t;
NativeSocket Native(sys::Socket s) { return static_cast<int>(s); }
void CloseNative(NativeSocket s) { ::close(s); }
#endif

}  // namespace

std::filesystem::path ToPath(const std::string& utf8) {
    // Goes through char8_t because a path built from plain chars would be read in the ANSI code
    // page on Windows.
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string TempPathUtf8() {
    tchar buffer[300];
    // The length returned leaves out the NUL. A result of 300 or more means the path did not fit,
    // and the text then becomes empty rather than reading past the buffer.
    const sys::Dword length = sys::SystemCalls().GetTempPath(300, buffer);
    return Utf8(tstring_view(buffer, length < 300 ? length : 0));
}

ScratchDirectory::ScratchDirectory() {
    // Shared by all objects in the process, so two threads that draw the same rand() value still
    // get different names.
    static std::atomic<int> counter{0};
    namespace fs = std::filesystem;
    const fs::path base = ToPath(TempPathUtf8());
    // The process id keeps test programs that run at once apart (rand()
    // starts alike in each); a name that is taken, or that another process
    // is removing just then, is passed over.
    const std::string prefix =
        "quor_platform_test_" + std::to_string(sys::SystemCalls().GetCurrentProcessId()) + "_";
    for (int attempt = 1;; ++attempt) {
        const fs::path candidate =
            base / (prefix + std::to_string(std::rand()) + "_" + std::to_string(++counter));
        std::error_code error;
        // An existing directory gives false without an error, so a taken name and a real failure
        // both lead to another attempt.
        if (fs::create_directory(candidate, error)) {
            path_ = FromPath(candidate) + static_cast<char>(fs::path::preferred_separator);
            return;
        }
        if (attempt == 1000) {
            ADD_FAILURE() << "no scratch directory in " << FromPath(base) << ": "
                          << error.message();
            // path_ stays empty here and the test runs on with a recorded failure.
            return;
        }
    }
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(ToPath(path_), ignored);
}

SocketLibrary::SocketLibrary() {
    sys::WsaData data{};
    sys::SystemCalls().WSAStartup(0x0101, &data);
}

SocketLibrary::~SocketLibrary() { sys::SystemCalls().WSACleanup(); }

bool MakeLoopbackPair(sys::Socket& client, sys::Socket& server) {
    auto& calls = sys::SystemCalls();
    const sys::Socket listener = calls.socket(sys::kAfInet, sys::kSockStream, 0);
    if (listener == sys::kInvalidSocket) return false;
    sys::SockAddrIn address{};
    address.sin_family = sys::kAfInet;
    address.sin_addr = calls.inet_addr("127.0.0.1");
    // Port 0 lets the system pick a free port. getsockname below writes the chosen port back into
    // address, which connect then uses.
    address.sin_port = 0;
    AddressLength length = sizeof address;
    auto* generic = reinterpret_cast<sys::SockAddr*>(&address);
    auto* native = reinterpret_cast<sockaddr*>(&address);
    bool ok = ::bind(Native(listener), native, sizeof address) == 0 &&
              ::listen(Native(listener), 1) == 0 &&
              ::getsockname(Native(listener), native, &length) == 0;
    client = ok ? calls.socket(sys::kAfInet, sys::kSockStream, 0) : sys::kInvalidSocket;
    ok = ok && client != sys::kInvalidSocket &&
         calls.connect(client, generic, static_cast<int>(sizeof address)) == 0;
    // One thread can do both ends: the backlog completes the connection before accept takes it.
    const NativeSocket accepted =
        ok ? ::accept(Native(listener), nullptr, nullptr) : NativeSocket(-1);
    CloseNative(Native(listener));
#if defined(_WIN32)
    ok = ok && accepted != INVALID_SOCKET;
#else
    ok = ok && accepted >= 0;
#endif
    server = ok ? static_cast<sys::Socket>(accepted) : sys::kInvalidSocket;
    // Nothing stays open when the result is false, so the caller has nothing to close.
    if (!ok && client != sys::kInvalidSocket) calls.closesocket(client);
    return ok;
}

}  // namespace quor::test
