// The event log on Linux: RegisterEventSource, ReportEvent and
// DeregisterEventSource.
//
// Where the entries go, decided for each entry; an entry that one sink cannot
// take goes to the next, so that none is dropped without a word:
//  1. When the environment variable QUOR_SMTP_EVENT_LOG names a file, the
//     entry is appended to it as one JSON object on one line (JSON Lines),
//     written with a single write() to the file opened with O_APPEND, so that
//     entries from any number of threads and processes never interleave. A
//     new file is created with mode 0600. Only a regular file is written: a
//     FIFO, a socket or a device is passed over at once, so that none can
//     hold a call. The line is
//       {"time":"2026-12-22T03:04:05.123Z","source":"QUOR_SMTP","pid":1234,
//        "type":1,"event_id":-2,"text":"..."}
//     with the UTC time in milliseconds, the Windows event type (0 success,
//     1 error, 2 warning, 4 information), the signed 32-bit event id and the
//     text as valid UTF-8 (8-bit text is read as UTF-8; ill-formed bytes and
//     unpaired surrogates become U+FFFD). When the file cannot be opened or
//     written, the first such entry for that file is preceded by a warning
//     entry, in the next sink, that names the file and the system's error.
//     QUOR_SMTP_EVENT_LOG=- sends every entry to standard error (4).
//  2. Else journald's native socket /run/systemd/journal/socket, one
//     datagram with MESSAGE, PRIORITY (3 error, 4 warning, 6 information and
//     success), SYSLOG_IDENTIFIER=QUOR_SMTP, SYSLOG_PID and
//     QUOR_SMTP_EVENT_ID.
//  3. Else the syslog socket /dev/log with facility user, one datagram per
//     line of the text, each "<PRI>QUOR_SMTP[pid]: error -9: line" (the
//     severity's name and the event id before the line), so that a search
//     for the source finds every line with its event id. openlog()/syslog()
//     are never called: they would change the host program's own syslog
//     identity.
//  4. Else standard error, one line per entry (platform/EventLine.h), as
//     syslog's LOG_PERROR and a container's log collector expect.
// With QUOR_SMTP_EVENT_ECHO=1 every entry is also written to standard error
// in that form (unless it went there already): quor-send -v.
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
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/EventLine.h"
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
    // The log file whose failure was last told (a fixed buffer: nothing to
    // destroy), so that the warning comes once, not before every entry.
    char noticedFile[4096] = {};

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
// socket or a device fails with ENXIO, and the entry goes to the next sink;
// the next entry tries the file again.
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

// The lines of a text, without their line ends ("\r\n", "\n" or "\r"); blank
// lines are left out, and an empty text is one empty line.
std::vector<std::string_view> TextLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
        if (end > at) lines.push_back(text.substr(at, end - at));
        at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    if (lines.empty()) lines.push_back({});
    return lines;
}

std::string SyslogDatagram(const EventSource& source, Word type, int32_t eventId,
                           std::string_view line) {
    constexpr int kFacilityUser = 1;
    std::string datagram = "<";
    datagram += std::to_string(kFacilityUser * 8 + SyslogSeverity(type));
    datagram += ">";
    datagram += source.name;
    datagram += "[";
    datagram += std::to_string(getpid());
    datagram += "]: ";
    datagram += EventTypeName(type);
    datagram += ' ';
    datagram += std::to_string(eventId);
    datagram += ": ";
    datagram += line;
    return datagram;
}

std::vector<std::string> SystemLogDatagrams(const EventSource& source, Word type, int32_t eventId,
                                            const std::string& text) {
    std::vector<std::string> datagrams;
    if (source.journal) {
        datagrams.push_back(JournalDatagram(source, type, eventId, text));
    } else {
        for (const std::string_view line : TextLines(text))
            datagrams.push_back(SyslogDatagram(source, type, eventId, line));
    }
    return datagrams;
}

bool SendToSystemLog(EventSource& source, Word type, int32_t eventId, const std::string& text) {
    if (!ConnectSystemLog(source)) return false;
    std::vector<std::string> datagrams = SystemLogDatagrams(source, type, eventId, text);
    // A restarted log daemon drops the connection: connect again once, and
    // go on with the datagram that failed (from the first, when the entry
    // now goes to the other daemon).
    bool reconnected = false;
    for (size_t i = 0; i < datagrams.size();) {
        ssize_t n;
        do {
            n = ::send(source.socket, datagrams[i].data(), datagrams[i].size(), MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            ++i;
            continue;
        }
        if (reconnected || (errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT))
            return false;
        reconnected = true;
        const bool wasJournal = source.journal;
        CloseSystemLog(source);
        if (!ConnectSystemLog(source)) return false;
        if (source.journal != wasJournal) {
            datagrams = SystemLogDatagrams(source, type, eventId, text);
            i = 0;
        }
    }
    return true;
}

bool WriteStandardError(const EventSource& source, Word type, int32_t eventId,
                        const std::string& text) {
    const std::string line = EventLine(source.name, getpid(), type, eventId, text);
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, line.data(), line.size());  // one write: the line stays whole
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(line.size());
}

bool EchoWanted() {
    const char* value = std::getenv(kEventEchoVariable);
    return value && std::strcmp(value, "1") == 0;
}

// Journald, else syslog, else standard error; true when written, with
// `toStandardError` telling whether it went there.
bool WriteToSystemLog(EventSource& source, Word type, int32_t eventId, const std::string& text,
                      bool& toStandardError) {
    toStandardError = false;
    if (SendToSystemLog(source, type, eventId, text)) return true;
    toStandardError = true;
    return WriteStandardError(source, type, eventId, text);
}

// The warning that the log file named by the variable cannot be used, once
// per process for each file named (the registry's lock is held).
void NoticeUnusableFile(Registry& registry, EventSource& source, const char* path, int error) {
    if (std::strncmp(registry.noticedFile, path, sizeof registry.noticedFile - 1) == 0) return;
    std::strncpy(registry.noticedFile, path, sizeof registry.noticedFile - 1);
    std::string text = std::string(kLogFileVariable) + " names a file that cannot be written ('" +
                       utf::ValidUtf8(path) + "'): " + std::strerror(error) + " (" +
                       std::to_string(error) +
                       "). Its entries go to journald, syslog or standard error instead.";
    bool toStandardError = false;
    WriteToSystemLog(source, kEventWarning, 0, text, toStandardError);
    if (!toStandardError && EchoWanted()) WriteStandardError(source, kEventWarning, 0, text);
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
    // Standard error is always there at the end: registration never waits
    // for a sink, and each entry finds its own.
    auto source = std::make_unique<EventSource>();
    source->name = ToOsText(sourceName);
    const char* path = LogFile();
    if (path && std::strcmp(path, "-") != 0) {  // the file is there (0600) from the start
        const int fd = OpenLogFile(path);
        if (fd >= 0) ::close(fd);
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
    const char* path = LogFile();
    if (path && std::strcmp(path, "-") == 0) return WriteStandardError(*source, type, id, text);
    bool toStandardError = false;
    bool written = false;
    if (path) {
        written = AppendToFile(path, *source, type, id, text);
        if (!written) NoticeUnusableFile(registry, *source, path, errno);
    }
    if (!written) written = WriteToSystemLog(*source, type, id, text, toStandardError);
    if (!toStandardError && EchoWanted()) WriteStandardError(*source, type, id, text);
    return written;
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
