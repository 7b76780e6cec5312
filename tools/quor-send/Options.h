// The command line of quor-send: one flag per parameter of QuorSendMail, plus
// the choice of library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_send {

// Where a longer text comes from: the command line itself, or a file ("-" is
// standard input).
struct TextSource {
    enum class Kind { None, Inline, File };
    Kind kind = Kind::None;
    std::string value;  // the text, or the path
};

struct Options {
    std::optional<std::string> server;
    std::optional<std::string> from;
    std::optional<std::string> to;  // repeated --to flags are joined with ';'
    std::optional<std::string> subject;
    TextSource message;
    TextSource queryResults;
    std::optional<std::string> attachment;
    std::optional<std::string> cc;
    std::optional<std::string> bcc;
    bool attachQueryResults = false;
    bool logSuccess = false;
    bool wide = false;
    std::optional<std::string> library;
    bool verbose = false;
    bool version = false;
    bool registerEventSource = false;
    bool unregisterEventSource = false;
    bool help = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
};

// Parses the arguments after the program name.
ParseResult ParseArguments(const std::vector<std::string>& args);

std::string HelpText();

// quor-send's exit statuses, from sysexits.h where one fits.
// After -9 and -10 the status of QuorLastStatus decides.
enum ExitStatus {
    kExitSent = 0,
    kExitUsage = 64,        // EX_USAGE: a bad command line (or -2)
    kExitDataError = 65,    // EX_DATAERR: -3, -5, -6; a text that cannot be passed; content refused
    kExitNoInput = 66,      // EX_NOINPUT: -7; a file of the command line cannot be read
    kExitNoUser = 67,       // EX_NOUSER: a recipient refused (5.1.x)
    kExitNoHost = 68,       // EX_NOHOST: the server's name does not exist (5.4.4)
    kExitUnavailable = 69,  // EX_UNAVAILABLE: any other 5xx
    kExitSoftware = 70,     // EX_SOFTWARE: -12, or a result code this program does not know
    kExitOsFile = 72,       // EX_OSFILE: the library or its QuorSendMail cannot be loaded
    kExitCantCreate = 73,   // EX_CANTCREAT: -8
    kExitTempFail = 75,     // EX_TEMPFAIL: every 4xx
    kExitNoPermission = 77,  // EX_NOPERM: the login refused or wanted
};

// One line of the exit-status table of --help and the man page.
struct ExitStatusRow {
    int status;
    const char* name;     // of sysexits.h
    const char* meaning;  // with the result codes it stands for
};
const std::vector<ExitStatusRow>& ExitStatusTable();

// The exit status for a result of QuorSendMail and the status line
// "CODE X.Y.Z TEXT" that QuorLastStatus gave after it (empty when the
// library has no QuorLastStatus: then -9 is 69 and -10 is 75).
int ExitStatusFor(int32_t result, const std::string& status);

// What may help after a failure with `status` of a call to the server text
// `server`; empty when nothing does.
std::string HintFor(const std::string& server, const std::string& status);

}  // namespace quor_send
