/*
 * Turns the argument list into an Options value or an error message, and builds the help text.
 * ParseArguments splits an argument into name and value, finds the name in kFlags through FindFlag
 * and passes the entry to Apply, which sets a switch or stores the value by one of three rules:
 * once only, joined to a list, or one of a text and file pair. Checks that need the whole command
 * line follow the last argument. File names and "-" are only stored, never opened, so a wrong path
 * is not noticed here.
 */
#include "Options.h"

#include <array>
#include <cstdio>
#include <utility>

namespace quor_send {

namespace {

// Links an entry of kFlags to its case in Apply. A new flag needs an enumerator, a table entry and
// a case, and a line in HelpText if users are to learn of it.
enum class Flag {
    Server,
    From,
    To,
    Subject,
    Message,
    MessageFile,
    QueryResults,
    QueryResultsFile,
    Attach,
    Cc,
    Bcc,
    AttachQueryResults,
    LogSuccess,
    Wide,
    Library,
    Verbose,
    Version,
    RegisterEventSource,
    UnregisterEventSource,
    Help
};

// takesValue controls the parsing: when true, the following argument is consumed unless the value
// came after '='; when false, a value after '=' is an error.
struct FlagInfo {
    std::string_view name;
    Flag flag;
    bool takesValue;
};

// The size must match the number of entries. One too many does not compile, but one too few leaves
// an entry with an empty name, which an empty argument would then match.
constexpr std::array<FlagInfo, 20> kFlags{{
    {"--server", Flag::Server, true},
    {"--from", Flag::From, true},
    {"--to", Flag::To, true},
    {"--subject", Flag::Subject, true},
    {"--message", Flag::Message, true},
    {"--message-file", Flag::MessageFile, true},
    {"--query-results", Flag::QueryResults, true},
    {"--query-results-file", Flag::QueryResultsFile, true},
    {"--attach", Flag::Attach, true},
    {"--cc", Flag::Cc, true},
    {"--bcc", Flag::Bcc, true},
    {"--attach-query-results", Flag::AttachQueryResults, false},
    {"--log-success", Flag::LogSuccess, false},
    {"--wide", Flag::Wide, false},
    {"--library", Flag::Library, true},
    {"--verbose", Flag::Verbose, false},
    {"--version", Flag::Version, false},
    {"--register-event-source", Flag::RegisterEventSource, false},
    {"--unregister-event-source", Flag::UnregisterEventSource, false},
    {"--help", Flag::Help, false},
}};

// Short forms are changed to the long name first, so the table needs no second entry and messages
// show the long name. Names must match exactly: "--serv" is not found. The pointer refers to the
// constant table and stays valid; null means an unknown name.
const FlagInfo* FindFlag(std::string_view name) {
    if (name == "-h") {
        name = "--help";
    } else if (name == "-v") {
        name = "--verbose";
    }
    for (const FlagInfo& info : kFlags) {
        if (info.name == name) {
            return &info;
        }
    }
    return nullptr;
}

// Sets a flag that may be given once.
bool SetOnce(std::optional<std::string>& slot, std::string_view name, std::string value,
             std::string& error) {
    // Tests whether the flag was given, not whether its text is empty: "--subject=" followed by
    // "--subject Hi" is refused.
    if (slot) {
        error = std::string(name) + " is given more than once";
        return false;
    }
    slot = std::move(value);
    return true;
}

// --to, --cc and --bcc may be repeated: the lists are joined with ';'.
void Append(std::optional<std::string>& slot, std::string value) {
    // "--to a --to b" becomes "a;b". The pieces are joined as they are, with no check for empty
    // ones or for a ';' already at the end.
    if (slot) {
        *slot += ';';
        *slot += value;
    } else {
        slot = std::move(value);
    }
}

// --message / --message-file and --query-results / --query-results-file:
// one of each pair, once.
bool SetSource(TextSource& source, TextSource::Kind kind, std::string_view textFlag,
               std::string value, std::string& error) {
    // The kind marks the pair as used, so an empty text counts as given too. textFlag is the name
    // without "-file", and the message derives the other name from it: "--message and
    // --message-file may be given once".
    if (source.kind != TextSource::Kind::None) {
        error = std::string(textFlag) + " and " + std::string(textFlag) +
                "-file may be given once, and only one of them";
        return false;
    }
    source.kind = kind;
    source.value = std::move(value);
    return true;
}

// Stores one flag in the options. False, with the error set, comes only from SetOnce and
// SetSource, when a flag or its partner was given before. Lists and switches can be repeated
// without an error.
bool Apply(Options& o, const FlagInfo& info, std::string value, std::string& error) {
    using Kind = TextSource::Kind;
    switch (info.flag) {
        case Flag::Server: return SetOnce(o.server, info.name, std::move(value), error);
        case Flag::From: return SetOnce(o.from, info.name, std::move(value), error);
        case Flag::To: Append(o.to, std::move(value)); return true;
        case Flag::Subject: return SetOnce(o.subject, info.name, std::move(value), error);
        case Flag::Message:
            // Both flags of a pair write to the same TextSource, which is what makes them exclude
            // each other; only the kind differs.
            return SetSource(o.message, Kind::Inline, "--message", std::move(value), error);
        case Flag::MessageFile:
            return SetSource(o.message, Kind::File, "--message", std::move(value), error);
        case Flag::QueryResults:
            return SetSource(o.queryResults, Kind::Inline, "--query-results", std::move(value),
                             error);
        case Flag::QueryResultsFile:
            return SetSource(o.queryResults, Kind::File, "--query-results", std::move(value),
                             error);
        case Flag::Attach: return SetOnce(o.attachment, info.name, std::move(value), error);
        case Flag::Cc: Append(o.cc, std::move(value)); return true;
        case Flag::Bcc: Append(o.bcc, std::move(value)); return true;
        case Flag::AttachQueryResults: o.attachQueryResults = true; return true;
        case Flag::LogSuccess: o.logSuccess = true; return true;
        case Flag::Wide: o.wide = true; return true;
        case Flag::Library: return SetOnce(o.library, info.name, std::move(value), error);
        case Flag::Verbose: o.verbose = true; return true;
        case Flag::Version: o.version = true; return true;
        case Flag::RegisterEventSource: o.registerEventSource = true; return true;
        case Flag::UnregisterEventSource: o.unregisterEventSource = true; return true;
        case Flag::Help: o.help = true; return true;
    }
    // Not reached for the enumerators above, which all return from the switch. Having no default
    // case lets compilers warn when a new enumerator is not handled.
    return true;
}

}  // namespace

// Reports the first bad argument and stops there, so on an error the options hold only what came
// before it. The caller must look at the error before using them.
ParseResult ParseArguments(const std::vector<std::string>& args) {
    ParseResult result;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A view into the argument, valid because args is not changed during the loop.
        std::string_view name = arg;
        std::optional<std::string> value;
        // Only arguments starting with "--" are split, and at the first '=': "--subject=a=b" gives
        // the name "--subject" and the value "a=b". "-v=x" stays whole and is reported as an
        // unknown flag.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = std::string_view(arg).substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const FlagInfo* info = FindFlag(name);
        if (info == nullptr) {
            // A lone "-" also counts as a flag here. For "--foo=bar" only "--foo" is shown, as the
            // name was already cut at the '='.
            result.error = arg.rfind("-", 0) == 0 ? "unknown flag " + std::string(name)
                                                  : "unexpected argument '" + arg + "'";
            return result;
        }
        // The value is tested for presence, so "--wide=" is refused as well.
        if (!info->takesValue && value) {
            result.error = std::string(info->name) + " takes no value";
            return result;
        }
        if (info->takesValue && !value) {
            if (i + 1 == args.size()) {
                result.error = std::string(info->name) + " needs a value";
                return result;
            }
            // Takes the next argument whatever it looks like, so that "-" and texts with a leading
            // dash can be values: "--subject --wide" sets the subject to "--wide" and does not
            // select the wide build. Advancing i keeps it from being parsed again as a flag.
            value = args[++i];
        }
        // A switch arrives with an empty string, which Apply ignores.
        if (!Apply(result.options, *info, value.value_or(std::string()), result.error)) {
            return result;
        }
    }
    const Options& o = result.options;
    // Standard input can be read to its end only once. The kind is checked too, because "-" given
    // with --message or --query-results is ordinary text.
    if (o.message.kind == TextSource::Kind::File && o.queryResults.kind == TextSource::Kind::File &&
        o.message.value == "-" && o.queryResults.value == "-") {
        result.error =
            "only one of --message-file and --query-results-file can read standard input";
        return result;
    }
    // The call needs these three; --help, --version and the event-source
    // registration send nothing.
    if (!o.help && !o.version && !o.registerEventSource && !o.unregisterEventSource) {
        std::string missing;
        // The table holds pointers to the three options, so *slot is the optional itself and the
        // test is for absence; "--to=" passes. With only --from given, the list becomes "--server,
        // --to".
        for (const auto& [flag, slot] : {std::pair{"--server", &o.server},
                                         std::pair{"--from", &o.from}, std::pair{"--to", &o.to}}) {
            if (!*slot) missing += std::string(missing.empty() ? "" : ", ") + flag;
        }
        if (!missing.empty())
            result.error = "missing " + missing + " (--server, --from and --to are required)";
    }
    // Cannot overwrite a message about missing flags, since either of these switches skips that
    // check. The pair is refused even together with --help.
    if (o.registerEventSource && o.unregisterEventSource) {
        result.error = "--register-event-source and --unregister-event-source exclude each other";
    }
    return result;
}

// Joins three parts: the fixed text, one entry per row of ExitStatusTable, and an example. The
// text is a raw string, so quotes, backslashes and line breaks appear exactly as typed. A change
// to a flag in kFlags has to be repeated here by hand.
std::string HelpText() {
    std::string text = R"(Usage: quor-send --server SERVER --from SENDER --to LIST [FLAGS]

Sends one e-mail through an SMTP server with a single call of QuorSendMail,
loading the library at run time, and prints the result code with its meaning.

Message:
  --server SERVER          where the mail goes and how the session is secured:
                             host[:PORT]                 plain text, port 25
                               (or smtp://host[:PORT])
                             smtp+starttls://host[:PORT] STARTTLS, port 587
                             smtps://host[:PORT]         TLS at once, port 465
                           host is a name, a dotted IPv4 address, or an IPv6
                           literal in brackets ([::1]:2525). A secure session
                           verifies the server's certificate and logs in with
                           the netrc login for the host, if there is one.
                             --server 127.0.0.1:2525
                             --server smtp+starttls://mail.example.org
  --from SENDER            sender, "addr" or "Name <addr>"
                             --from "Ann Box <ann@example.org>"
  --to LIST                To recipients separated by ';' (repeatable)
                             --to "bo@example.org;Cy Dee <cy@example.org>"
  --cc LIST                Cc recipients separated by ';' (repeatable)
                             --cc dee@example.org
  --bcc LIST               Bcc recipients separated by ';' (repeatable),
                           never shown in the header
                             --bcc audit@example.org
  --subject TEXT           subject
                             --subject "Nightly report"
  --message TEXT           message text (the body)
                             --message "The report is attached."
  --message-file FILE      message text read from FILE ("-": standard input)
                             --message-file body.txt
  --query-results TEXT     further text, appended to the body
                             --query-results "rows: 42"
  --query-results-file FILE
                           further text read from FILE ("-": standard input)
                             --query-results-file results.txt
  --attach-query-results   send the query results as an attached text file
                           instead of appending them to the body
                             --query-results-file results.txt --attach-query-results
  --attach FILE            a file to attach
                             --attach report.pdf
  --log-success            also write a success entry to the event log
                             --log-success

Library:
  --wide                   use the 16-bit text build (quor_smtp_u) instead of
                           the 8-bit one (quor_smtp)
                             --wide
  --library PATH           load this library file instead of searching
                             --library ./build/native/libquor_smtp.so.1
                           By default the library is looked for next to this
                           program, then (Linux) in the lib folder of an
                           installed tree, then on the system's search path.
  --verbose, -v            also print the call's event-log entries to standard
                           error, innermost cause first
                             --verbose
  --version                print the version of this program and of the
                           library it loads
                             --version

Event log (Windows, as an administrator):
  --register-event-source  register the library (the one --wide and --library
                           choose) as the message file of the event source
                           QUOR_SMTP in the Application log, so that the Event
                           Viewer shows each entry's text; sends nothing
                             --register-event-source
  --unregister-event-source
                           remove that registration again
                             --unregister-event-source

  --help, -h               this text
                             --help

--server, --from and --to are required. Flags may also be written
--flag=VALUE. A flag that is left out is passed as null. Text arguments are
UTF-8 (on Windows: the command line as typed); the 16-bit build receives them
converted to UTF-16. Files given with --message-file and --query-results-file
are passed as they are to the 8-bit build and must be UTF-8 for the 16-bit
build.

Login: the netrc file, read for smtp+starttls:// and smtps:// only: $NETRC,
else ~/.netrc on Linux (a file that others may read is refused), and
%USERPROFILE%\_netrc on Windows. The first "machine" entry for the host (with
the login given as user@host in the server text, when one is), else the
"default" entry. Without a login the session goes on without AUTH, and a
warning entry names the file that was read.

Certificates: the system's trust store; on Linux SSL_CERT_FILE (and
SSL_CERT_DIR) name other roots, as for OpenSSL.

Event log: every failure is written under the source QUOR_SMTP, innermost
cause first, the result code as the event id of the last entry.
  Linux:   the file named by QUOR_SMTP_EVENT_LOG (JSON Lines; "-" is standard
           error), else journald (journalctl -t QUOR_SMTP), else syslog
           (/dev/log), else standard error; an entry that one cannot take
           goes to the next.
  Windows: the Application log (Event Viewer, source QUOR_SMTP).
  --verbose prints them on standard error as well, on either system.

Exit status:
)";
    for (const ExitStatusRow& row : ExitStatusTable()) {
        char line[64];
        // The columns add up to 23 characters: 2 spaces, 3 for the status, 2 spaces and 16 for the
        // name. A name longer than 16 would push its meaning out of line.
        std::snprintf(line, sizeof line, "  %3d  %-16s", row.status, row.name);
        text += line;
        for (const char* c = row.meaning; *c; ++c) {
            // A line break in the meaning is followed by 23 spaces, so continued lines start under
            // the first. This number must change together with the widths in the format above.
            text += *c == '\n' ? std::string("\n") + std::string(23, ' ') : std::string(1, *c);
        }
        text += '\n';
    }
    text += R"(
Example:
  quor-send --server 127.0.0.1:2525 --from ann@example.org --to bo@example.org \
            --subject Hello --message "Hello, Bo." --attach notes.txt
)";
    return text;
}

}  // namespace quor_send
