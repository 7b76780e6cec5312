/* The control for load_cycles.exe: a DLL that imports the system DLLs the
 * library imports (KERNEL32, ADVAPI32, WS2_32, SECUR32, CRYPT32 and the C
 * runtime) and, per call, starts Windows Sockets, opens one plain TCP
 * connection, reads the server's greeting, says QUIT, closes and cleans up.
 * Nothing of the library is in it. */
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <security.h>
#include <wincrypt.h>
#include <stdio.h>

__declspec(dllexport) int __stdcall ProbeConnect(const char* address, unsigned short port) {
    /* A reference into each of ADVAPI32, SECUR32 and CRYPT32 keeps the imports. */
    static void* volatile keep[3];
    keep[0] = (void*)&RegisterEventSourceA;
    keep[1] = (void*)&FreeContextBuffer;
    keep[2] = (void*)&CertCloseStore;
    (void)keep[0];
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return 1;
    int result = 1;
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s != INVALID_SOCKET) {
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(address);
        char greeting[512];
        if (connect(s, (struct sockaddr*)&to, sizeof to) == 0 &&
            recv(s, greeting, sizeof greeting, 0) > 0 && send(s, "QUIT\r\n", 6, 0) == 6) {
            char buffer[64];
            snprintf(buffer, sizeof buffer, "%d", (int)port); /* a C runtime call */
            result = 0;
        }
        closesocket(s);
    }
    WSACleanup();
    return result;
}
