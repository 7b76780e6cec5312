// The Windows table: the real Win32, Windows Sockets (ws2_32) and C
// runtime functions, the A variants in the 8-bit build and the W variants in
// the 16-bit build, adapted to the table's types (BOOL to bool and the like).
#include "platform/WindowsHeaders.h"

#include <cstddef>
#include <ctime>
#include <string>

#include "platform/EventLine.h"
#include "platform/SystemCalls.h"
#include "platform/win/ThreadBlocks.h"
#include "text/Utf.h"

// advapi32's RtlGenRandom, exported under this name. (ntsecapi.h declares it
// too, with a macro RtlGenRandom that would rename the table's entry.)
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace quor::sys {

const Dword kErrorNotADiskFile = ERROR_BAD_FILE_TYPE;
const Dword kErrorFileNotFound = ERROR_FILE_NOT_FOUND;
const Dword kErrorPathNotFound = ERROR_PATH_NOT_FOUND;
const int kErrorTimedOut = WSAETIMEDOUT;
const int kErrorWouldBlock = WSAEWOULDBLOCK;
// FIONBIO is an unsigned value with its top bit set, while ioctlsocket takes a signed long of 32
// bits. The cast keeps the bits, so the constant is negative here and must be passed on unchanged.
const long kFionbio = static_cast<long>(FIONBIO);
const int kAfInet6 = AF_INET6;
// Winsock reports a connect still under way on a non-blocking socket as WSAEWOULDBLOCK, so this
// has the same value as kErrorWouldBlock. A switch with a case for each of the two would not
// compile.
const int kErrorConnectInProgress = WSAEWOULDBLOCK;
const int kSolSocket = SOL_SOCKET;
const int kSoError = SO_ERROR;
const int kErrorConnectionReset = WSAECONNRESET;
const int kErrorConnectionRefused = WSAECONNREFUSED;

// The table's types hand the system's on as they are.
static_assert(sizeof(Handle) == sizeof(HANDLE));
static_assert(sizeof(Dword) == sizeof(DWORD) && sizeof(Word) == sizeof(WORD));
static_assert(sizeof(Socket) == sizeof(SOCKET));
static_assert(sizeof(SockAddr) == sizeof(sockaddr) && sizeof(SockAddrIn) == sizeof(sockaddr_in));
static_assert(offsetof(SockAddrIn, sin_addr) == offsetof(sockaddr_in, sin_addr));
// selectImpl casts the caller's sets in place, so both the size and the start of the array have to
// agree with Winsock's.
static_assert(sizeof(FdSet) == sizeof(fd_set) &&
              offsetof(FdSet, fd_array) == offsetof(fd_set, fd_array));
static_assert(sizeof(TimeVal) == sizeof(timeval));
static_assert(sizeof(SockAddrIn6) == sizeof(sockaddr_in6) &&
              offsetof(SockAddrIn6, sin6_addr) == offsetof(sockaddr_in6, sin6_addr) &&
              offsetof(SockAddrIn6, sin6_scope_id) == offsetof(sockaddr_in6, sin6_scope_id));
static_assert(sizeof(SockAddrStorage) == sizeof(sockaddr_storage));
// Size alone would not notice two pointers in swapped places, and the order of ai_canonname and
// ai_addr differs between systems. The offsets are therefore checked one by one; getaddrinfoImpl
// hands the system's nodes to callers uncopied.
static_assert(sizeof(AddrInfo) == sizeof(addrinfo) &&
              offsetof(AddrInfo, ai_addrlen) == offsetof(addrinfo, ai_addrlen) &&
              offsetof(AddrInfo, ai_canonname) == offsetof(addrinfo, ai_canonname) &&
              offsetof(AddrInfo, ai_addr) == offsetof(addrinfo, ai_addr) &&
              offsetof(AddrInfo, ai_next) == offsetof(addrinfo, ai_next));
// The system's object is built inside storage, which may be larger than needed but never smaller
// or less strictly aligned.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::storage));
static_assert(alignof(CRITICAL_SECTION) <= alignof(CriticalSection));

namespace win_tls {
TlsSession* TlsConnect(Socket s, const char* host, int port, TlsError* error);
TlsStep TlsHandshake(TlsSession* session, Dword sendWaitMilliseconds, bool* arrived,
                     TlsError* error);
int TlsSend(TlsSession* session, const char* bytes, int length, int* error);
int TlsReceive(TlsSession* session, char* buffer, int size, bool* arrived, int* error);
int TlsPending(TlsSession* session);
void TlsClose(TlsSession* session);
}  // namespace win_tls

namespace win_crypto {
// These repeat the definitions in WinCrypto.cpp. A changed parameter type there shows up as a link
// error, but a changed return type would not, so edit both together.
bool HashData(HashAlgorithm algorithm, const void* data, size_t length, unsigned char* digest);
bool HmacData(HashAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
              size_t length, unsigned char* mac);
bool DeriveKeyPbkdf2(HashAlgorithm algorithm, const void* password, size_t passwordLength,
                     const void* salt, size_t saltLength, Dword iterations, unsigned char* key,
                     size_t keyLength);
}  // namespace win_crypto

namespace {

#if QUOR_WIDE
// The paste joins the suffix to the last token, so ::CreateFile becomes ::CreateFileW. An operand
// of ## is not macro-expanded first, which keeps the SDK's own macros of these names from adding a
// second suffix.
#define QUOR_WIN_TEXT(name) name##W
#else
#define QUOR_WIN_TEXT(name) name##A
#endif

// Failure is a null handle here, unlike CreateFileImpl, which reports it as INVALID_HANDLE_VALUE.
Handle RegisterEventSourceImpl(const tchar* server, const tchar* source) {
    return QUOR_WIN_TEXT(::RegisterEventSource)(server, source);
}

// A text of the build as UTF-8: the 8-bit text is in the ANSI code page.
std::string ToUtf8(const tchar* text) {
    if (!text) return {};
#if QUOR_WIDE
    return utf::Utf16ToUtf8<wchar_t>(text);
#else
    // With length -1 the count includes the terminator: "abc" gives 4. Zero means the conversion
    // failed and 1 means an empty text; both come back as an empty string.
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1) return {};
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
    // Drops the terminator that the second call wrote, 4 characters to 3 for "abc"; otherwise a
    // NUL would end up inside the UTF-8 text.
    wide.resize(static_cast<size_t>(n - 1));
    return utf::Utf16ToUtf8<wchar_t>(wide);
#endif
}

// With QUOR_SMTP_EVENT_ECHO=1 each entry is also written to standard error
// as one line (platform/EventLine.h): a host cannot read the event log back
// everywhere (Wine keeps none), and quor-send -v shows the entries of its call.
void EchoEvent(Word type, Dword eventId, Word numStrings, const tchar** strings) {
    char value[4] = {};
    // When the value fits, the call returns its length without the terminator; when it does not,
    // the size it needs. So "1" returns 1 and passes, while unset gives 0, "10" gives 2 and
    // "12345" gives 6, and all of these leave the echo off.
    if (::GetEnvironmentVariableA(kEventEchoVariable, value, sizeof value) != 1 || value[0] != '1')
        return;
    std::string text;
    // The strings are joined by newlines with none at the end: "a" and "b" give "a\nb". A null
    // array gives an empty text, and a null entry an empty part.
    for (Word i = 0; strings && i < numStrings; ++i) {
        if (i) text += '\n';
        text += ToUtf8(strings[i]);
    }
    // The library registers one source only.
    const std::string line = EventLine("QUOR_SMTP", static_cast<long>(::GetCurrentProcessId()),
                                       type, static_cast<int32_t>(eventId), text);
    // The handle is null when the process has no standard error, as in many services and GUI
    // programs, and INVALID_HANDLE_VALUE when the query fails. The echo is then dropped silently.
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!error || error == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The echo is written whether or not the event log took the entry, and its own success never
// changes the result.
bool ReportEventImpl(Handle source, Word type, Word category, Dword eventId, void* userSid,
                     Word numStrings, Dword dataSize, const tchar** strings, void* rawData) {
    const bool written =
        QUOR_WIN_TEXT(::ReportEvent)(source, type, category, eventId, static_cast<PSID>(userSid),
                                     numStrings, dataSize, strings, rawData) != FALSE;
    // Must be read before EchoEvent, whose system calls can overwrite the thread's last error. It
    // is put back afterwards, so a caller that sees false still finds ReportEvent's reason.
    const DWORD lastError = ::GetLastError();
    EchoEvent(type, eventId, numStrings, strings);
    ::SetLastError(lastError);
    return written;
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
    // Dword and DWORD are only asserted to be equal in size, so the count goes through a local of
    // the system's type. This also lets callers pass a null bytesWritten, as WriteFile needs a
    // place for the count when there is no OVERLAPPED.
    DWORD written = 0;
    const bool done = ::WriteFile(file, buffer, bytesToWrite, &written,
                                  static_cast<LPOVERLAPPED>(overlapped)) != FALSE;
    if (bytesWritten) *bytesWritten = written;
    return done;
}

bool ReadFileImpl(Handle file, void* buffer, Dword bytesToRead, Dword* bytesRead,
                  void* overlapped) {
    // Same detour as in WriteFileImpl. On a synchronous disk file, success with a count of 0 means
    // the end of the file, so callers have to look at both.
    DWORD read = 0;
    const bool done = ::ReadFile(file, buffer, bytesToRead, &read,
                                 static_cast<LPOVERLAPPED>(overlapped)) != FALSE;
    if (bytesRead) *bytesRead = read;
    return done;
}

// A file of 5 GiB gives high 1 and low 1073741824. A low part of 0xFFFFFFFF can be a failure or a
// real size; only the last error tells them apart, so nothing that could change it may follow the
// call.
Dword GetFileSizeImpl(Handle file, Dword* fileSizeHigh) {
    DWORD high = 0;
    const DWORD low = ::GetFileSize(file, fileSizeHigh ? &high : nullptr);
    if (fileSizeHigh) *fileSizeHigh = high;
    return low;
}

Dword GetFileTypeImpl(Handle file) { return ::GetFileType(file); }

bool CloseHandleImpl(Handle object) { return ::CloseHandle(object) != FALSE; }

bool DeleteFileImpl(const tchar* fileName) {
    return QUOR_WIN_TEXT(::DeleteFile)(fileName) != FALSE;
}

Dword GetLastErrorImpl() { return ::GetLastError(); }

// The answer on Windows is fixed: the handle is not looked at. The result is stored without a null
// test, so readable must point somewhere.
bool IsFileReadableByOthersImpl(Handle, bool* readable) {
    *readable = false;
    return true;
}

// Sizes are in characters of the build, not bytes. A result below size is the length without the
// terminator; a larger one is the size needed, and the buffer then holds no usable value.
Dword GetEnvironmentVariableImpl(const tchar* name, tchar* buffer, Dword size) {
    return QUOR_WIN_TEXT(::GetEnvironmentVariable)(name, buffer, size);
}

bool LookupContentTypeImpl(const char* extension, char* type, Dword size) {
    if (!extension || !type || size == 0) return false;
    // The registry key starts with a dot and the argument must not: "txt" looks up ".txt".
    const std::string key = std::string(".") + extension;
    // In and out: the buffer's size in bytes, terminator included. A value that does not fit makes
    // the call fail, so the function returns false rather than a cut-off type.
    DWORD bytes = size;
    // RRF_RT_REG_SZ: the value is NUL-terminated when it fits.
    return ::RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "Content Type", RRF_RT_REG_SZ, nullptr,
                          type, &bytes) == ERROR_SUCCESS;
}

int WSAStartupImpl(Word versionRequested, WsaData* data) {
    // The system fills a structure much larger than the table's WsaData, so it goes into a local
    // and only the two versions are copied out. A null data is passed on as null, leaving the
    // system to report the error.
    WSADATA full{};
    const int result = ::WSAStartup(versionRequested, data ? &full : nullptr);
    if (data) *data = WsaData{full.wVersion, full.wHighVersion};
    return result;
}

// Winsock counts start-ups, so each successful WSAStartup needs one call of this.
int WSACleanupImpl() { return ::WSACleanup(); }

int WSAGetLastErrorImpl() { return ::WSAGetLastError(); }

Socket socketImpl(int family, int type, int protocol) { return ::socket(family, type, protocol); }

int connectImpl(Socket s, const SockAddr* address, int length) {
    return ::connect(s, reinterpret_cast<const sockaddr*>(address), length);
}

int setsockoptImpl(Socket s, int level, int name, const char* value, int length) {
    return ::setsockopt(s, level, name, value, length);
}

uint32_t inet_addrImpl(const char* text) { return static_cast<uint32_t>(::inet_addr(text)); }

int gethostnameImpl(char* name, int length) { return ::gethostname(name, length); }

int getsocknameImpl(Socket s, SockAddr* address, int* length) {
    return ::getsockname(s, reinterpret_cast<sockaddr*>(address), length);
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
    // The cast sets are the caller's own memory, so select's rewriting of them reaches the caller,
    // who must fill them again before the next call. Null stays null.
    const auto set = [](FdSet* s) { return reinterpret_cast<fd_set*>(s); };
    timeval wait{};
    // The copy leaves the caller's timeout untouched. A null timeout waits without limit, while
    // one of zero only polls, so the two must not be merged.
    if (timeout) wait = timeval{timeout->tv_sec, timeout->tv_usec};
    return ::select(nfds, set(readSet), set(writeSet), set(exceptSet), timeout ? &wait : nullptr);
}

// A socket is closed here and not through CloseHandleImpl, which would bypass Winsock's own
// clean-up.
int closesocketImpl(Socket s) { return ::closesocket(s); }

int ioctlsocketImpl(Socket s, long command, unsigned long* argument) {
    return ::ioctlsocket(s, command, argument);
}

int getaddrinfoImpl(const char* node, const char* service, const AddrInfo* hints,
                    AddrInfo** result) {
    return ::getaddrinfo(node, service, reinterpret_cast<const addrinfo*>(hints),
                         reinterpret_cast<addrinfo**>(result));
}

// Takes only a list from getaddrinfoImpl, since the system allocated its nodes. Null is ignored,
// so a result that was never set can be released too.
void freeaddrinfoImpl(AddrInfo* list) {
    if (list) ::freeaddrinfo(reinterpret_cast<addrinfo*>(list));
}

int getsockoptImpl(Socket s, int level, int name, char* value, int* length) {
    return ::getsockopt(s, level, name, value, length);
}

// The section lives in the caller's storage, so a CriticalSection must stay at its address from
// Initialize to Delete and must not be copied. Enter and Leave are valid only between those two
// calls.
CRITICAL_SECTION* Section(CriticalSection* section) {
    return reinterpret_cast<CRITICAL_SECTION*>(section->storage);
}

void InitializeCriticalSectionImpl(CriticalSection* section) {
    ::InitializeCriticalSection(Section(section));
}

void EnterCriticalSectionImpl(CriticalSection* section) {
    ::EnterCriticalSection(Section(section));
}

void LeaveCriticalSectionImpl(CriticalSection* section) {
    ::LeaveCriticalSection(Section(section));
}

void DeleteCriticalSectionImpl(CriticalSection* section) {
    ::DeleteCriticalSection(Section(section));
}

// Wraps to 0 after about 49.7 days. Unsigned subtraction still gives the elapsed time: from
// 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms. Comparing two readings directly does not.
Dword GetTickCountImpl() { return ::GetTickCount(); }

void SleepImpl(Dword milliseconds) { ::Sleep(milliseconds); }

std::time_t timeImpl(std::time_t* out) { return std::time(out); }

bool localtimeImpl(const std::time_t* when, std::tm* out) {
    // The Windows localtime_s takes the output first and returns 0 on success. It fills the
    // caller's structure, so threads do not share a result.
    return when && out && ::localtime_s(out, when) == 0;
}

int WideCharToMultiByteImpl(unsigned codePage, Dword flags, const wchar16* wide, int wideLength,
                            char* multiByte, int multiByteLength, const char* defaultChar,
                            int* usedDefaultChar) {
    // The wide text goes through without a cast, so this compiles only while wchar16 is the
    // system's wchar_t. For CP_UTF8 Windows demands that defaultChar and usedDefaultChar both be
    // null. A result of 0 means failure.
    return ::WideCharToMultiByte(codePage, flags, wide, wideLength, multiByte, multiByteLength,
                                 defaultChar, usedDefaultChar);
}

int MultiByteToWideCharImpl(unsigned codePage, Dword flags, const char* multiByte,
                            int multiByteLength, wchar16* wide, int wideLength) {
    return ::MultiByteToWideChar(codePage, flags, multiByte, multiByteLength, wide, wideLength);
}

unsigned GetACPImpl() { return ::GetACP(); }

int IdnToAsciiImpl(Dword flags, const wchar16* unicode, int unicodeLength, wchar16* ascii,
                   int asciiLength) {
    return ::IdnToAscii(flags, unicode, unicodeLength, ascii, asciiLength);
}

Dword GetCurrentProcessIdImpl() { return ::GetCurrentProcessId(); }

// On false the buffer holds no random bytes to rely on, so callers must check the result.
bool RtlGenRandomImpl(void* buffer, Dword length) {
    return SystemFunction036(buffer, length) != FALSE;
}

#undef QUOR_WIN_TEXT

}  // namespace

// The table is set up once and lives as long as the module, so the reference may be kept.
// Designated initializers must follow the order of SystemCallTable's members, and a new member
// without its own default would be null here until it gets a line. The TLS, crypto and ThreadBlock
// entries need no adapter, as those functions already use the table's types.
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
        .LookupContentType = LookupContentTypeImpl,
        .WSAStartup = WSAStartupImpl,
        .WSACleanup = WSACleanupImpl,
        .WSAGetLastError = WSAGetLastErrorImpl,
        .socket = socketImpl,
        .connect = connectImpl,
        .setsockopt = setsockoptImpl,
        .inet_addr = inet_addrImpl,
        .gethostname = gethostnameImpl,
        .getsockname = getsocknameImpl,
        .htons = htonsImpl,
        .send = sendImpl,
        .recv = recvImpl,
        .select = selectImpl,
        .closesocket = closesocketImpl,
        .ioctlsocket = ioctlsocketImpl,
        .getaddrinfo = getaddrinfoImpl,
        .freeaddrinfo = freeaddrinfoImpl,
        .getsockopt = getsockoptImpl,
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
        .IdnToAscii = IdnToAsciiImpl,
        .GetCurrentProcessId = GetCurrentProcessIdImpl,
        .RtlGenRandom = RtlGenRandomImpl,
        .HashData = win_crypto::HashData,
        .HmacData = win_crypto::HmacData,
        .DeriveKeyPbkdf2 = win_crypto::DeriveKeyPbkdf2,
        .ThreadBlock = ThreadBlocks::ThisThread,
    };
    return table;
}

}  // namespace quor::sys
