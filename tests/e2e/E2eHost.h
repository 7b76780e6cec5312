// The end-to-end host: loads a built library the way a host program does,
// looks up QuorSendMail, runs named cases against it and checks the result
// codes and the event-log entries each case leaves.
//
// The host is built twice, like the library: quor_e2e_host (8-bit text) and
// quor_e2e_host_u (QUOR_SMTP_WIDE=1, 16-bit text). Cases are written once,
// with UTF-8 texts that Q() turns into the build's text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quor_smtp.h"

namespace quor::e2e {

// A text of the host's build (what QuorSendMail takes).
using QText = std::basic_string<QuorChar>;
// UTF-8 as a text of the host's build.
QText Q(std::string_view utf8);

// One event-log entry: the Windows event type (0 success, 1 error,
// 2 warning, 4 information), the signed event id and the text as UTF-8.
struct Entry {
    int type;
    int32_t eventId;
    std::string text;
    // The entry's text only has to begin with `text` (for texts that carry
    // host names, times, temporary names or system error codes).
    bool prefix = false;
    bool operator==(const Entry&) const = default;
};

// Whether `got` is what `expected` describes.
bool Matches(const Entry& expected, const Entry& got);

inline constexpr int kEventError = 1;
inline constexpr int kEventWarning = 2;
inline constexpr int kEventSuccess = 0;

struct Case {
    std::string name;
    // Calls the export (any number of times) and returns the result that is
    // compared with expectedResult.
    std::function<int32_t(QuorSendMailFn)> run;
    int32_t expectedResult;
    // Every entry the case writes, in order.
    std::vector<Entry> expectedEntries;
    // When set: the status line QuorLastStatus gives on this thread after
    // the run ("" for code 0 and an empty text; a text ending in '*' only
    // has to begin the line).
    std::optional<std::string> expectedStatus = std::nullopt;
};

// Whether `line` is what `expected` (as in Case::expectedStatus) describes.
bool StatusMatches(const std::string& expected, const std::string& line);

// The loaded library's QuorLastStatus on the calling thread: the code, and
// the line as UTF-8 in `line`.
int32_t LastStatus(std::string& line);
// Set by LoadLibraryAt.
void SetLastStatus(QuorLastStatusFn lastStatus);

// How many host threads a many-threads case starts: `usual`, or fewer where
// QUOR_E2E_HOST_THREADS says so. Under valgrind every thread of the process,
// the scripted server's too, runs on one core in turn, so 16 senders can
// hold a server thread off the core for longer than a reply may take.
int HostThreads(int usual);

// The table of cases (E2eCases.cpp), with the send-mail cases
// (E2eSendMailCases.cpp) that need an SMTP server.
std::vector<Case> AllCases();
std::vector<Case> SendMailCases();
// The fault matrix (E2eFaultCases.cpp): named "fault.POINT.FAULT", run only
// when named (a name may end in '*' to select every case it begins).
std::vector<Case> FaultCases();
// The connect phase (E2eConnectCases.cpp): named "connect.*", run only when
// named.
std::vector<Case> ConnectCases();

// ---- The platform side (HostPlatform_unix.cpp / HostPlatform_win.cpp) ----

// A loaded library; unloaded (running the library's teardown) on destruction.
class LoadedLibrary {
public:
    virtual ~LoadedLibrary() = default;
    virtual QuorSendMailFn SendMail() const = 0;
};

// Loads the library at `path` (a path of the machine the host runs on) and
// looks up QuorSendMail; null with `error` set when either fails.
std::unique_ptr<LoadedLibrary> LoadLibraryAt(const std::string& path, std::string& error);

// Where the library's entries can be read back. Created before the library
// is loaded (it may have to point the library's event log somewhere).
class EventLogTap {
public:
    virtual ~EventLogTap() = default;
    // False where this program cannot read the system's event log; a driver
    // outside then checks the entries from the expectations the host prints.
    virtual bool Readable() const = 0;
    // The entries written since the last call. False, with `error`, when the
    // log holds something that is not a well-formed entry of this process.
    virtual bool TakeNewEntries(std::vector<Entry>& entries, std::string& error) = 0;
};

std::unique_ptr<EventLogTap> CreateEventLogTap(std::string& error);

// Whether the library at `path` is still mapped into this process.
bool IsLoaded(const std::string& path);

// The descriptors this process holds open, each with what it refers to;
// false where the system does not tell (Windows).
bool OpenDescriptors(std::set<std::string>& descriptors);

// Whether a receive after the peer reset the connection reads as the end of
// the stream instead of failing: Wine's sockets do so, Linux and Windows fail
// with the reset.
bool ResetReadsAsEndOfStream();

// Points the system's directory for temporary files at `directory` (which
// ends in a separator) for this process: TMPDIR on Linux, TMP and TEMP on
// Windows.
void SetTempDirectory(const std::string& directory);

}  // namespace quor::e2e
