// The event log on Linux: RegisterEventSource, ReportEvent and
// DeregisterEventSource.
//
// Where the entries go, decided for each entry:
//  1. When the environment variable QUOR_SMTP_EVENT_LOG names a file, the
//     entry is appended to it as one JSON object on one line (JSON Lines),
//     written with a single write() to the file opened with O_APPEND, so that
//     entries from any number of threads and processes never interleave. A
//     new file is created with mode 0600. Only a regular file is written: a
//     FIFO, a socket or a device drops the entry (and the next entry tries
//     again), so that none can hold a call. The line is
//       {"time":"2026-12-22T03:04:05.123Z","source":"QUOR_SMTP","pid":1234,
//        "type":1,"event_id":-2,"text":"..."}
//     with the UTC time in milliseconds, the Windows event type (0 success,
//     1 error, 2 warning, 4 information), the signed 32-bit event id and the
//     text as valid UTF-8 (8-bit text is read as UTF-8; ill-formed bytes and
//     unpaired surrogates become U+FFFD).
//  2. Otherwise journald's native socket /run/systemd/journal/socket, one
//     datagram with MESSAGE, PRIORITY (3 error, 4 warning, 6 information and
//     success), SYSLOG_IDENTIFIER=QUOR_SMTP and QUOR_SMTP_EVENT_ID.
//  3. Otherwise the syslog socket /dev/log, one datagram
//     "<PRI>QUOR_SMTP[pid]: text" with facility user. openlog()/syslog() are
//     never called: they would change the host program's own syslog identity.
// When none of them can be reached, RegisterEventSource refuses (returns
// null), as Windows may.
//
// A handle is an object allocated here; ReportEvent and DeregisterEventSource
// accept only handles that RegisterEventSource issued and still holds.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/unix/UnixCalls.h"
#include "text/Json.h"
#include "text/Utf.h"

namespace quor::sys::unix_impl {
namespace {

constexpr const char* kLogFileVariable = "QUOR_SMTP_EVENT_LOG";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kSyslogSocket = "/dev/log";

// Set only by tests; null means the system's path.
std::atomic<const char*> journalSocketOverride{nullptr};
std::atomic<const char*> syslogSocketOverride{nullptr};

const char* JournalSocket() {
    const char* path = journalSocketOverride.load();
    return path ? path : kJournalSocket;
}

const char* SyslogSocket() {
    const char* path = syslogSocketOverride.load();
    return path ? path : kSyslogSocket;
}

struct EventSource {
    std::string name;  // UTF-8
    int socket = -1;   // connected to journald or syslog, once used
    bool journal = false;
    EventSource* next = nullptr;  // in the registry's list
};

// The sources issued and not yet deregistered. It has no destructor (a
// trivially destructible mutex and a list threaded through the sources) and
// allocates nothing, so it stays valid while the library is mapped: the
// library's reporter may deregister during unload, after this file's static
// objects would have been destroyed, and nothing is left behind when the
// library is unloaded.
struct Registry {
    std::mutex mutex;
    EventSource* first = nullptr;

    // The source `handle` names; null, with errno EBADF, for a handle that
    // is not (or no longer) registered.
    EventSource* Find(Handle handle) {
        for (EventSource* source = first; source; source = source->next)
            if (source == handle) return source;
        errno = EBADF;
        return nullptr;
    }
    void Add(EventSource* source) {
        source->next = first;
        first = source;
    }
    void Remove(EventSource* source) {
        for (EventSource** link = &first; *link; link = &(*link)->next) {
            if (*link == source) {
                *link = source->next;
                return;
            }
        }
    }
};
static_assert(std::is_trivially_destructible_v<Registry>);

Registry& Sources() {
    static Registry registry;
    return registry;
}

const char* LogFile() {
    const char* path = std::getenv(kLogFileVariable);
    return path && *path ? path : nullptr;
}

// Opens the log file for one entry. The open never waits (a FIFO without a
// reader would hold it for ever) and only a regular file is taken: a FIFO, a
// socket or a device fails with ENXIO, and the entry is dropped; the next
// entry tries again.
int OpenLogFile(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat info;
    const int error = ::fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : ENXIO;
    if (error) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int ConnectDatagram(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {  // would name another socket
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Connects the source to journald, else to syslog.
bool ConnectSystemLog(EventSource& source) {
    if (source.socket >= 0) return true;
    source.socket = ConnectDatagram(JournalSocket());
    source.journal = source.socket >= 0;
    if (source.socket < 0) source.socket = ConnectDatagram(SyslogSocket());
    return source.socket >= 0;
}

void CloseSystemLog(EventSource& source) {
    if (source.socket >= 0) ::close(source.socket);
    source.socket = -1;
}

std::string UtcNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(now.tv_nsec / 1000000));
    return text;
}

int SyslogSeverity(Word type) {
    switch (type) {
        case kEventError: return 3;
        case kEventWarning: return 4;
        default: return 6;
    }
}

// The insertion strings, one per line (the library passes exactly one).
std::string EntryText(Word numStrings, const tchar** strings) {
    std::string text;
    for (Word i = 0; i < numStrings; ++i) {
        if (i) text += '\n';
        if (!strings[i]) continue;
#if QUOR_WIDE
        text += utf::Utf16ToUtf8<tchar>(strings[i]);
#else
        text += utf::ValidUtf8(strings[i]);
#endif
    }
    return text;
}

bool AppendToFile(const char* path, const EventSource& source, Word type, int32_t eventId,
                  const std::string& text) {
    // Built by appending: gcc 12 warns falsely (-Wrestrict) on long chains
    // of operator+ at -O3.
    std::string line = "{\"time\":\"";
    line += UtcNow();
    line += "\",\"source\":";
    line += json::Quoted(source.name);
    line += ",\"pid\":";
    line += std::to_string(getpid());
    line += ",\"type\":";
    line += std::to_string(type);
    line += ",\"event_id\":";
    line += std::to_string(eventId);
    line += ",\"text\":";
    line += json::Quoted(text);
    line += "}\n";
    const int fd = OpenLogFile(path);
    if (fd < 0) return false;
    ssize_t n;
    do {
        n = ::write(fd, line.data(), line.size());  // one write: the line stays whole
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    errno = error;
    return n == static_cast<ssize_t>(line.size());
}

std::string JournalDatagram(const EventSource& source, Word type, int32_t eventId,
                            const std::string& text) {
    std::string datagram = "PRIORITY=";
    datagram += std::to_string(SyslogSeverity(type));
    datagram += "\nSYSLOG_IDENTIFIER=";
    datagram += source.name;
    datagram += "\nSYSLOG_PID=";
    datagram += std::to_string(getpid());
    datagram += "\nQUOR_SMTP_EVENT_ID=";
    datagram += std::to_string(eventId);
    datagram += "\n";
    // MESSAGE may hold newlines: the length-prefixed form (64-bit little endian).
    datagram += "MESSAGE\n";
    uint64_t length = text.size();
    for (int i = 0; i < 8; ++i, length >>= 8) datagram += static_cast<char>(length & 0xFF);
    datagram += text;
    datagram += '\n';
    return datagram;
}

std::string SyslogDatagram(const EventSource& source, Word type, const std::string& text) {
    constexpr int kFacilityUser = 1;
    std::string datagram = "<";
    datagram += std::to_string(kFacilityUser * 8 + SyslogSeverity(type));
    datagram += ">";
    datagram += source.name;
    datagram += "[";
    datagram += std::to_string(getpid());
    datagram += "]: ";
    datagram += text;
    return datagram;
}

bool SendToSystemLog(EventSource& source, Word type, int32_t eventId, const std::string& text) {
    // A restarted log daemon drops the connection: connect again once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ConnectSystemLog(source)) return false;
        const std::string datagram = source.journal ? JournalDatagram(source, type, eventId, text)
                                                    : SyslogDatagram(source, type, text);
        ssize_t n;
        do {
            n = ::send(source.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) return true;
        if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT) return false;
        CloseSystemLog(source);
    }
    return false;
}

}  // namespace

void SetSystemLogSocketsForTesting(const char* journalSocket, const char* syslogSocket) {
    journalSocketOverride.store(journalSocket);
    syslogSocketOverride.store(syslogSocket);
}

Handle RegisterEventSource(const tchar*, const tchar* sourceName) {
    if (!sourceName || !*sourceName) {
        errno = EINVAL;
        return nullptr;
    }
    auto source = std::make_unique<EventSource>();
    source->name = ToOsText(sourceName);
    if (const char* path = LogFile()) {
        const int fd = OpenLogFile(path);
        if (fd < 0) return nullptr;
        ::close(fd);
    } else if (!ConnectSystemLog(*source)) {
        return nullptr;
    }
    Registry& registry = Sources();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.Add(source.get());
    return source.release();
}

bool ReportEvent(Handle handle, Word type, Word, Dword eventId, void*, Word numStrings, Dword,
                 const tchar** strings, void*) {
    if (numStrings > 0 && !strings) {
        errno = EINVAL;
        return false;
    }
    const std::string text = EntryText(numStrings, strings);
    const auto id = static_cast<int32_t>(eventId);
    Registry& registry = Sources();
    std::lock_guard<std::mutex> lock(registry.mutex);
    EventSource* source = registry.Find(handle);
    if (!source) return false;
    if (const char* path = LogFile()) return AppendToFile(path, *source, type, id, text);
    return SendToSystemLog(*source, type, id, text);
}

bool DeregisterEventSource(Handle handle) {
    Registry& registry = Sources();
    std::lock_guard<std::mutex> lock(registry.mutex);
    EventSource* source = registry.Find(handle);
    if (!source) return false;
    registry.Remove(source);
    CloseSystemLog(*source);
    delete source;
    return true;
}

}  // namespace quor::sys::unix_impl
