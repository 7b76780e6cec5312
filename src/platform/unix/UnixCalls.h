// The Linux stand-ins for the Win32 calls of the system-call table, and the
// text helpers they share. src/platform/unix uses it; the platform tests
// include it too, for the stand-ins' test hooks.
#pragma once

#include <string>
#include <string_view>

#include "platform/SystemCalls.h"

namespace quor::sys::unix_impl {

// Text of the build's character type to and from the UTF-8 the OS takes.
std::string ToOsText(const tchar* text);
tstring FromOsText(std::string_view text);

// Event log.
Handle RegisterEventSource(const tchar* server, const tchar* source);
bool ReportEvent(Handle source, Word type, Word category, Dword eventId, void* userSid,
                 Word numStrings, Dword dataSize, const tchar** strings, void* rawData);
bool DeregisterEventSource(Handle source);
// Test hook, not reachable through the exported interface: the journald and
// syslog socket paths used from now on (null restores the system's path).
// The strings must outlive their use.
void SetSystemLogSocketsForTesting(const char* journalSocket, const char* syslogSocket);

// Files.
Dword GetTempPath(Dword bufferLength, tchar* buffer);
unsigned GetTempFileName(const tchar* path, const tchar* prefix, unsigned unique,
                         tchar* tempFileName);
Handle CreateFile(const tchar* fileName, Dword access, Dword shareMode, void* security,
                  Dword creation, Dword flags, Handle templateFile);
bool WriteFile(Handle file, const void* buffer, Dword bytesToWrite, Dword* bytesWritten,
               void* overlapped);
bool ReadFile(Handle file, void* buffer, Dword bytesToRead, Dword* bytesRead, void* overlapped);
Dword GetFileSize(Handle file, Dword* fileSizeHigh);
Dword GetFileType(Handle file);
bool CloseHandle(Handle object);
bool DeleteFile(const tchar* fileName);
Dword GetLastError();
bool IsFileReadableByOthers(Handle file, bool* readable);
Dword GetEnvironmentVariable(const tchar* name, tchar* buffer, Dword size);
bool LookupContentType(const char* extension, char* type, Dword size);
// Test hook: the table LookupContentType reads from now on (null restores
// /etc/mime.types). The string must outlive its use.
void SetMimeTypesPathForTesting(const char* path);
// Test hook: the source of the numbers GetTempFileName tries with unique 0
// (null restores the built-in one). Called from any thread.
using TempNumberSource = unsigned (*)();
void SetTempNumberSourceForTesting(TempNumberSource source);

// Sockets.
int WSAStartup(Word versionRequested, WsaData* data);
int WSACleanup();
int WSAGetLastError();
Socket socket(int family, int type, int protocol);
int connect(Socket s, const SockAddr* address, int length);
// Only the TCP level (kIpProtoTcp), whose option numbers Linux shares.
int setsockopt(Socket s, int level, int name, const char* value, int length);
uint32_t inet_addr(const char* text);
int gethostname(char* name, int length);
int getsockname(Socket s, SockAddr* address, int* length);
uint16_t HostToNetwork16(uint16_t value);  // htons (a macro in glibc)
int send(Socket s, const char* buffer, int length, int flags);
int recv(Socket s, char* buffer, int length, int flags);
int select(int nfds, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet, const TimeVal* timeout);
int closesocket(Socket s);
int ioctlsocket(Socket s, long command, unsigned long* argument);
int getaddrinfo(const char* node, const char* service, const AddrInfo* hints, AddrInfo** result);
void freeaddrinfo(AddrInfo* list);
// Only kSolSocket / kSoError.
int getsockopt(Socket s, int level, int name, char* value, int* length);

// TLS (OpenSSL).
TlsSession* TlsConnect(Socket s, const char* host, int port, TlsError* error);
TlsStep TlsHandshake(TlsSession* session, Dword sendWaitMilliseconds, bool* arrived,
                     TlsError* error);
int TlsSend(TlsSession* session, const char* bytes, int length, int* error);
int TlsReceive(TlsSession* session, char* buffer, int size, bool* arrived, int* error);
int TlsPending(TlsSession* session);
void TlsClose(TlsSession* session);

// Synchronisation and time.
void InitializeCriticalSection(CriticalSection* section);
void EnterCriticalSection(CriticalSection* section);
void LeaveCriticalSection(CriticalSection* section);
void DeleteCriticalSection(CriticalSection* section);
Dword GetTickCount();
void Sleep(Dword milliseconds);
std::time_t time(std::time_t* out);
bool localtime(const std::time_t* when, std::tm* out);

// Text conversion; the ANSI code page is UTF-8.
int WideCharToMultiByte(unsigned codePage, Dword flags, const wchar16* wide, int wideLength,
                        char* multiByte, int multiByteLength, const char* defaultChar,
                        int* usedDefaultChar);
int MultiByteToWideChar(unsigned codePage, Dword flags, const char* multiByte, int multiByteLength,
                        wchar16* wide, int wideLength);
unsigned GetACP();  // 65001: UTF-8
// IDNA through libidn2; its error code is the last error.
int IdnToAscii(Dword flags, const wchar16* unicode, int unicodeLength, wchar16* ascii,
               int asciiLength);

// Process identity and randomness.
Dword GetCurrentProcessId();
bool RtlGenRandom(void* buffer, Dword length);  // getrandom(2)

// Cryptography (libcrypto).
bool HashData(HashAlgorithm algorithm, const void* data, size_t length, unsigned char* digest);
bool HmacData(HashAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
              size_t length, unsigned char* mac);
bool DeriveKeyPbkdf2(HashAlgorithm algorithm, const void* password, size_t passwordLength,
                     const void* salt, size_t saltLength, Dword iterations, unsigned char* key,
                     size_t keyLength);

}  // namespace quor::sys::unix_impl
