// Opens one TLS session through the library's TLS engine (the system-call
// table's TlsConnect) and exchanges a line with the server:
//
//   tls_probe HOST PORT     prints "ok <line the server sent back>", or
//                           "fail <reason> <code>" when the handshake failed
//
// The test driver starts servers with each kind of certificate and reads this.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/SystemCalls.h"

using namespace quor::sys;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tls_probe HOST PORT\n");
        return 2;
    }
    const char* host = argv[1];
    const int port = std::atoi(argv[2]);
    auto& calls = SystemCalls();
    WsaData data{};
    if (calls.WSAStartup(0x0101, &data) != 0) return 3;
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
    TlsError error;
    TlsSession* session = calls.TlsConnect(s, host, 5000, &error);
    if (!session) {
        std::printf("fail %d %d\n", static_cast<int>(error.reason), error.code);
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
    while (line.find('\n') == std::string::npos) {
        const int n = calls.TlsReceive(session, buffer, sizeof buffer, &code);
        if (n <= 0) {
            std::printf("receive failed %d %d\n", n, code);
            return 4;
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    std::printf("ok %s", line.c_str());
    calls.TlsClose(session);
    calls.closesocket(s);
    calls.WSACleanup();
    return 0;
}
