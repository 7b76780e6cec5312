// The Windows table: the real Win32, Windows Sockets 1.1 (wsock32) and C
// runtime functions, the A variants in the 8-bit build and the W variants in
// the 16-bit build, adapted to the table's types (BOOL to bool and the like).
#include <ctime>

#include "platform/SystemCalls.h"

// advapi32's RtlGenRandom, exported under this name. (ntsecapi.h declares it
// too, with a macro RtlGenRandom that would rename the table's entry.)
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace quor::sys {
namespace win_tls {
TlsSession* TlsConnect(Socket s, const char* host, int port, TlsError* error);
TlsStep TlsHandshake(TlsSession* session, Dword sendWaitMilliseconds, bool* arrived,
                     TlsError* error);
int TlsSend(TlsSession* session, const char* bytes, int length, int* error);
int TlsReceive(TlsSession* session, char* buffer, int size, bool* arrived, int* error);
int TlsPending(TlsSession* session);
void TlsClose(TlsSession* session);
}  // namespace win_tls

namespace {

#if QUOR_WIDE
#define QUOR_WIN_TEXT(name) name##W
#else
#define QUOR_WIN_TEXT(name) name##A
#endif

Handle RegisterEventSourceImpl(const tchar* server, const tchar* source) {
    return QUOR_WIN_TEXT(::RegisterEventSource)(server, source);
}

bool ReportEventImpl(Handle source, Word type, Word category, Dword eventId, void* userSid,
                     Word numStrings, Dword dataSize, const tchar** strings, void* rawData) {
    return QUOR_WIN_TEXT(::ReportEvent)(source, type, category, eventId, static_cast<PSID>(userSid),
                                        numStrings, dataSize, strings, rawData) != FALSE;
}

bool DeregisterEventSourceImpl(Handle source) { return ::DeregisterEventSource(source) != FALSE; }

Dword GetTempPathImpl(Dword bufferLength, tchar* buffer) {
    return QUOR_WIN_TEXT(::GetTempPath)(bufferLength, buffer);
}

unsigned GetTempFileNameImpl(const tchar* path, const tchar* prefix, unsigned unique,
                             tchar* tempFileName) {
    return QUOR_WIN_TEXT(::GetTempFileName)(path, prefix, unique, tempFileName);
}

Handle CreateFileImpl(const tchar* fileName, Dword access, Dword shareMode, void* security,
                      Dword creation, Dword flags, Handle templateFile) {
    return QUOR_WIN_TEXT(::CreateFile)(fileName, access, shareMode,
                                       static_cast<LPSECURITY_ATTRIBUTES>(security), creation,
                                       flags, templateFile);
}

bool WriteFileImpl(Handle file, const void* buffer, Dword bytesToWrite, Dword* bytesWritten,
                   void* overlapped) {
    return ::WriteFile(file, buffer, bytesToWrite, bytesWritten,
                       static_cast<LPOVERLAPPED>(overlapped)) != FALSE;
}

bool ReadFileImpl(Handle file, void* buffer, Dword bytesToRead, Dword* bytesRead,
                  void* overlapped) {
    return ::ReadFile(file, buffer, bytesToRead, bytesRead,
                      static_cast<LPOVERLAPPED>(overlapped)) != FALSE;
}

Dword GetFileSizeImpl(Handle file, Dword* fileSizeHigh) {
    return ::GetFileSize(file, fileSizeHigh);
}

Dword GetFileTypeImpl(Handle file) { return ::GetFileType(file); }

bool CloseHandleImpl(Handle object) { return ::CloseHandle(object) != FALSE; }

bool DeleteFileImpl(const tchar* fileName) {
    return QUOR_WIN_TEXT(::DeleteFile)(fileName) != FALSE;
}

Dword GetLastErrorImpl() { return ::GetLastError(); }

bool IsFileReadableByOthersImpl(Handle, bool* readable) {
    *readable = false;
    return true;
}

Dword GetEnvironmentVariableImpl(const tchar* name, tchar* buffer, Dword size) {
    return QUOR_WIN_TEXT(::GetEnvironmentVariable)(name, buffer, size);
}

int WSAStartupImpl(Word versionRequested, WsaData* data) {
    return ::WSAStartup(versionRequested, data);
}

int WSACleanupImpl() { return ::WSACleanup(); }

int WSAGetLastErrorImpl() { return ::WSAGetLastError(); }

Socket socketImpl(int family, int type, int protocol) { return ::socket(family, type, protocol); }

int connectImpl(Socket s, const SockAddr* address, int length) {
    return ::connect(s, address, length);
}

int setsockoptImpl(Socket s, int level, int name, const char* value, int length) {
    return ::setsockopt(s, level, name, value, length);
}

uint32_t inet_addrImpl(const char* text) { return static_cast<uint32_t>(::inet_addr(text)); }

HostEnt* gethostbynameImpl(const char* name) { return ::gethostbyname(name); }

int gethostnameImpl(char* name, int length) { return ::gethostname(name, length); }

int getsocknameImpl(Socket s, SockAddr* address, int* length) {
    return ::getsockname(s, address, length);
}

uint16_t htonsImpl(uint16_t value) { return ::htons(value); }

int sendImpl(Socket s, const char* buffer, int length, int flags) {
    return ::send(s, buffer, length, flags);
}

int recvImpl(Socket s, char* buffer, int length, int flags) {
    return ::recv(s, buffer, length, flags);
}

int selectImpl(int nfds, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet,
               const TimeVal* timeout) {
    return ::select(nfds, readSet, writeSet, exceptSet, const_cast<TimeVal*>(timeout));
}

int closesocketImpl(Socket s) { return ::closesocket(s); }

int ioctlsocketImpl(Socket s, long command, unsigned long* argument) {
    return ::ioctlsocket(s, command, argument);
}

void InitializeCriticalSectionImpl(CriticalSection* section) {
    ::InitializeCriticalSection(section);
}

void EnterCriticalSectionImpl(CriticalSection* section) { ::EnterCriticalSection(section); }

void LeaveCriticalSectionImpl(CriticalSection* section) { ::LeaveCriticalSection(section); }

void DeleteCriticalSectionImpl(CriticalSection* section) { ::DeleteCriticalSection(section); }

Dword GetTickCountImpl() { return ::GetTickCount(); }

void SleepImpl(Dword milliseconds) { ::Sleep(milliseconds); }

std::time_t timeImpl(std::time_t* out) { return std::time(out); }

bool localtimeImpl(const std::time_t* when, std::tm* out) {
    return when && out && ::localtime_s(out, when) == 0;
}

int WideCharToMultiByteImpl(unsigned codePage, Dword flags, const wchar16* wide, int wideLength,
                            char* multiByte, int multiByteLength, const char* defaultChar,
                            int* usedDefaultChar) {
    return ::WideCharToMultiByte(codePage, flags, wide, wideLength, multiByte, multiByteLength,
                                 defaultChar, usedDefaultChar);
}

int MultiByteToWideCharImpl(unsigned codePage, Dword flags, const char* multiByte,
                            int multiByteLength, wchar16* wide, int wideLength) {
    return ::MultiByteToWideChar(codePage, flags, multiByte, multiByteLength, wide, wideLength);
}

unsigned GetACPImpl() { return ::GetACP(); }

Dword GetCurrentProcessIdImpl() { return ::GetCurrentProcessId(); }

bool RtlGenRandomImpl(void* buffer, Dword length) {
    return SystemFunction036(buffer, length) != FALSE;
}

#undef QUOR_WIN_TEXT

}  // namespace

const SystemCallTable& DefaultSystemCalls() {
    static const SystemCallTable table{
        .RegisterEventSource = RegisterEventSourceImpl,
        .ReportEvent = ReportEventImpl,
        .DeregisterEventSource = DeregisterEventSourceImpl,
        .GetTempPath = GetTempPathImpl,
        .GetTempFileName = GetTempFileNameImpl,
        .CreateFile = CreateFileImpl,
        .WriteFile = WriteFileImpl,
        .ReadFile = ReadFileImpl,
        .GetFileSize = GetFileSizeImpl,
        .GetFileType = GetFileTypeImpl,
        .CloseHandle = CloseHandleImpl,
        .DeleteFile = DeleteFileImpl,
        .GetLastError = GetLastErrorImpl,
        .IsFileReadableByOthers = IsFileReadableByOthersImpl,
        .GetEnvironmentVariable = GetEnvironmentVariableImpl,
        .WSAStartup = WSAStartupImpl,
        .WSACleanup = WSACleanupImpl,
        .WSAGetLastError = WSAGetLastErrorImpl,
        .socket = socketImpl,
        .connect = connectImpl,
        .setsockopt = setsockoptImpl,
        .inet_addr = inet_addrImpl,
        .gethostbyname = gethostbynameImpl,
        .gethostname = gethostnameImpl,
        .getsockname = getsocknameImpl,
        .htons = htonsImpl,
        .send = sendImpl,
        .recv = recvImpl,
        .select = selectImpl,
        .closesocket = closesocketImpl,
        .ioctlsocket = ioctlsocketImpl,
        .TlsConnect = win_tls::TlsConnect,
        .TlsHandshake = win_tls::TlsHandshake,
        .TlsSend = win_tls::TlsSend,
        .TlsReceive = win_tls::TlsReceive,
        .TlsPending = win_tls::TlsPending,
        .TlsClose = win_tls::TlsClose,
        .InitializeCriticalSection = InitializeCriticalSectionImpl,
        .EnterCriticalSection = EnterCriticalSectionImpl,
        .LeaveCriticalSection = LeaveCriticalSectionImpl,
        .DeleteCriticalSection = DeleteCriticalSectionImpl,
        .GetTickCount = GetTickCountImpl,
        .Sleep = SleepImpl,
        .time = timeImpl,
        .localtime = localtimeImpl,
        .WideCharToMultiByte = WideCharToMultiByteImpl,
        .MultiByteToWideChar = MultiByteToWideCharImpl,
        .GetACP = GetACPImpl,
        .GetCurrentProcessId = GetCurrentProcessIdImpl,
        .RtlGenRandom = RtlGenRandomImpl,
    };
    return table;
}

}  // namespace quor::sys
