// Opens TLS sessions through the library's TLS engine (the system-call
// table's TlsConnect and TlsHandshake) and exchanges a line with the server:
//
//   tls_probe [-tTHREADS] HOST PORT [COUNT [CA_FILE]]
//       COUNT sessions one after the other in this process (1 if not given);
//       before every session after the first, SSL_CERT_FILE is set to
//       CA_FILE when it is given. With -t, THREADS threads at once run COUNT
//       sessions each (CA_FILE is not taken then). Prints for each session
//       "ok <line the server sent back>", or "fail <reason> <code>" when the
//       handshake failed; exits 1 when any failed.
//
// The test driver starts servers with each kind of certificate and reads this.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemCalls.h"

using namespace quor::sys;

namespace {

std::mutex g_output;

template <typename... Args>
void Print(const char* format, Args... args) {
    const std::lock_guard<std::mutex> hold(g_output);
    std::printf(format, args...);
    std::fflush(stdout);
}

int WaitReadable(Socket s) {
    FdSet set{};
    set.fd_count = 1;
    set.fd_array[0] = s;
    const TimeVal wait{0, 100 * 1000};
    return SystemCalls().select(0, &set, nullptr, nullptr, &wait);
}

// One session: 0 when it worked, 1 when the handshake failed, 3 or 4 else.
int Probe(const char* host, int port) {
    auto& calls = SystemCalls();
    const Socket s = calls.socket(kAfInet, kSockStream, 0);
    AddrInfo hints{};
    hints.ai_family = kAfInet;
    hints.ai_socktype = kSockStream;
    AddrInfo* found = nullptr;
    if (s == kInvalidSocket || calls.getaddrinfo(host, nullptr, &hints, &found) != 0 || !found ||
        !found->ai_addr) {
        if (found) calls.freeaddrinfo(found);
        return 3;
    }
    SockAddrIn address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    calls.freeaddrinfo(found);
    address.sin_port = (calls.htons)(static_cast<uint16_t>(port));
    if (calls.connect(s, reinterpret_cast<const SockAddr*>(&address), sizeof address) != 0) {
        Print("connect failed %d\n", calls.WSAGetLastError());
        return 3;
    }
    unsigned long nonBlocking = 1;
    calls.ioctlsocket(s, kFionbio, &nonBlocking);
    TlsError error;
    TlsSession* session = calls.TlsConnect(s, host, port, &error);
    TlsStep step = session ? TlsStep::Waiting : TlsStep::Failed;
    for (int round = 0; step == TlsStep::Waiting && round < 100; ++round) {
        bool arrived = false;
        step = calls.TlsHandshake(session, 5000, &arrived, &error);
        if (step == TlsStep::Waiting) WaitReadable(s);
    }
    if (step != TlsStep::Done) {
        Print("fail %d %d\n", static_cast<int>(error.reason), error.code);
        calls.TlsClose(session);
        calls.closesocket(s);
        return 1;
    }
    int code = 0;
    const char ping[] = "ping\n";
    if (calls.TlsSend(session, ping, 5, &code) != 5) {
        Print("send failed %d\n", code);
        return 4;
    }
    std::string line;
    char buffer[256];
    for (int round = 0; line.find('\n') == std::string::npos && round < 100;) {
        bool arrived = false;
        const int n = calls.TlsReceive(session, buffer, sizeof buffer, &arrived, &code);
        if (n == kTlsNothingYet) {
            if (!arrived) ++round;
            WaitReadable(s);
            continue;
        }
        if (n <= 0) {
            Print("receive failed %d %d\n", n, code);
            return 4;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    if (line.find('\n') == std::string::npos) line += '\n';
    Print("ok %s", line.c_str());
    calls.TlsClose(session);
    calls.closesocket(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 0;
    if (argc > 1 && std::strncmp(argv[1], "-t", 2) == 0) {
        threads = std::atoi(argv[1] + 2);
        --argc;
        ++argv;
    }
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: tls_probe [-tTHREADS] HOST PORT [COUNT [CA_FILE]]\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const int count = argc > 3 ? std::atoi(argv[3]) : 1;
    WsaData data{};
    if (SystemCalls().WSAStartup(0x0101, &data) != 0) return 3;
    int result = 0;
    if (threads > 0) {
        std::vector<int> results(static_cast<size_t>(threads), 0);
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t) {
            running.emplace_back([&, t] {
                for (int k = 0; k < count; ++k) {
                    results[static_cast<size_t>(t)] =
                        std::max(results[static_cast<size_t>(t)], Probe(host, port));
                }
            });
        }
        for (std::thread& thread : running) thread.join();
        for (const int one : results) result = std::max(result, one);
    }
    for (int k = 0; threads == 0 && k < count; ++k) {
        if (k > 0 && argc > 4) {
#if defined(_WIN32)
            _putenv_s("SSL_CERT_FILE", argv[4]);
#else
            setenv("SSL_CERT_FILE", argv[4], 1);
#endif
        }
        result = std::max(result, Probe(host, port));
    }
    SystemCalls().WSACleanup();
    return result;
}
