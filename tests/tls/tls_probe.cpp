// Opens TLS sessions through the library's TLS engine (the system-call
// table's TlsConnect and TlsHandshake) and exchanges a line with the server:
//
//   tls_probe HOST PORT [COUNT [CA_FILE]]
//       COUNT sessions one after the other in this process (1 if not given);
//       before every session after the first, SSL_CERT_FILE is set to
//       CA_FILE when it is given. Prints for each session "ok <line the
//       server sent back>", or "fail <reason> <code>" when the handshake
//       failed; exits 1 when any failed.
//
// The test driver starts servers with each kind of certificate and reads this.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/SystemCalls.h"

using namespace quor::sys;

namespace {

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
    HostEnt* entry = calls.gethostbyname(host);
    if (s == kInvalidSocket || !entry) return 3;
    SockAddrIn address{};
    address.sin_family = kAfInet;
    address.sin_port = (calls.htons)(static_cast<uint16_t>(port));
    std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof address.sin_addr);
    if (calls.connect(s, reinterpret_cast<const SockAddr*>(&address), sizeof address) != 0) {
        std::printf("connect failed %d\n", calls.WSAGetLastError());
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
        std::printf("fail %d %d\n", static_cast<int>(error.reason), error.code);
        calls.TlsClose(session);
        calls.closesocket(s);
        return 1;
    }
    int code = 0;
    const char ping[] = "ping\n";
    if (calls.TlsSend(session, ping, 5, &code) != 5) {
        std::printf("send failed %d\n", code);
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
            std::printf("receive failed %d %d\n", n, code);
            return 4;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    std::printf("ok %s", line.c_str());
    if (line.find('\n') == std::string::npos) std::printf("\n");
    calls.TlsClose(session);
    calls.closesocket(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: tls_probe HOST PORT [COUNT [CA_FILE]]\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    const int count = argc > 3 ? std::atoi(argv[3]) : 1;
    WsaData data{};
    if (SystemCalls().WSAStartup(0x0101, &data) != 0) return 3;
    int result = 0;
    for (int k = 0; k < count; ++k) {
        if (k > 0 && argc > 4) {
#if defined(_WIN32)
            _putenv_s("SSL_CERT_FILE", argv[4]);
#else
            setenv("SSL_CERT_FILE", argv[4], 1);
#endif
        }
        const int one = Probe(host, port);
        std::fflush(stdout);
        if (one > result) result = one;
    }
    SystemCalls().WSACleanup();
    return result;
}
