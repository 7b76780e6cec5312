#include "Options.h"

#include <array>

namespace quor_send {

namespace {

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
    RegisterEventSource,
    UnregisterEventSource,
    Help
};

struct FlagInfo {
    std::string_view name;
    Flag flag;
    bool takesValue;
};

constexpr std::array<FlagInfo, 18> kFlags{{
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
    {"--register-event-source", Flag::RegisterEventSource, false},
    {"--unregister-event-source", Flag::UnregisterEventSource, false},
    {"--help", Flag::Help, false},
}};

const FlagInfo* FindFlag(std::string_view name) {
    if (name == "-h") {
        return &kFlags.back();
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
    if (slot) {
        error = std::string(name) + " is given more than once";
        return false;
    }
    slot = std::move(value);
    return true;
}

// --to, --cc and --bcc may be repeated: the lists are joined with ';'.
void Append(std::optional<std::string>& slot, std::string value) {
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
    if (source.kind != TextSource::Kind::None) {
        error = std::string(textFlag) + " and " + std::string(textFlag) +
                "-file may be given once, and only one of them";
        return false;
    }
    source.kind = kind;
    source.value = std::move(value);
    return true;
}

bool Apply(Options& o, const FlagInfo& info, std::string value, std::string& error) {
    using Kind = TextSource::Kind;
    switch (info.flag) {
        case Flag::Server: return SetOnce(o.server, info.name, std::move(value), error);
        case Flag::From: return SetOnce(o.from, info.name, std::move(value), error);
        case Flag::To: Append(o.to, std::move(value)); return true;
        case Flag::Subject: return SetOnce(o.subject, info.name, std::move(value), error);
        case Flag::Message:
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
        case Flag::RegisterEventSource: o.registerEventSource = true; return true;
        case Flag::UnregisterEventSource: o.unregisterEventSource = true; return true;
        case Flag::Help: o.help = true; return true;
    }
    return true;
}

}  // namespace

ParseResult ParseArguments(const std::vector<std::string>& args) {
    ParseResult result;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string_view name = arg;
        std::optional<std::string> value;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = std::string_view(arg).substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const FlagInfo* info = FindFlag(name);
        if (info == nullptr) {
            result.error = arg.rfind("-", 0) == 0 ? "unknown flag " + std::string(name)
                                                  : "unexpected argument '" + arg + "'";
            return result;
        }
        if (!info->takesValue && value) {
            result.error = std::string(info->name) + " takes no value";
            return result;
        }
        if (info->takesValue && !value) {
            if (i + 1 == args.size()) {
                result.error = std::string(info->name) + " needs a value";
                return result;
            }
            value = args[++i];
        }
        if (!Apply(result.options, *info, value.value_or(std::string()), result.error)) {
            return result;
        }
    }
    const Options& o = result.options;
    if (o.message.kind == TextSource::Kind::File && o.queryResults.kind == TextSource::Kind::File &&
        o.message.value == "-" && o.queryResults.value == "-") {
        result.error =
            "only one of --message-file and --query-results-file can read standard input";
    }
    if (o.registerEventSource && o.unregisterEventSource) {
        result.error = "--register-event-source and --unregister-event-source exclude each other";
    }
    return result;
}

std::string HelpText() {
    return R"(Usage: quor-send [FLAGS]

Sends one e-mail through an SMTP server with a single call of QuorSendMail,
loading the library at run time, and prints the result code with its meaning.

Message:
  --server HOST[:PORT]     SMTP server, port 25 unless given
                             --server 127.0.0.1:2525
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

Flags may also be written --flag=VALUE. A flag that is left out is passed as
null. Text arguments are UTF-8 (on Windows: the command line as typed); the
16-bit build receives them converted to UTF-16. Files given with
--message-file and --query-results-file are passed as they are to the 8-bit
build and must be UTF-8 for the 16-bit build.

Exit status: 0 when QuorSendMail returned 0; 1 when it returned a failure
code; 2 for a bad command line or a file that cannot be read (nothing is
sent); 3 when the library or its QuorSendMail cannot be loaded.

Example:
  quor-send --server 127.0.0.1:2525 --from ann@example.org --to bo@example.org \
            --subject Hello --message "Hello, Bo." --attach notes.txt
)";
}

}  // namespace quor_send
