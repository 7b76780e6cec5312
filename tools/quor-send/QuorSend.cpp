// quor-send: sends one e-mail through QuorSendMail of either build of the
// library, loaded at run time, and prints the result code with its meaning.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>

#include "EventSource.h"
#include "Host.h"
#include "Options.h"
#include "quor_smtp.h"
#include "text/Utf.h"

namespace quor_send {

namespace {

using host::WideChar;
using WideString = std::basic_string<WideChar>;

using NarrowSendMail = int32_t(QUOR_SMTP_CALL*)(const char*, const char*, const char*, const char*,
                                                const char*, const char*, const char*, const char*,
                                                const char*, QuorBool, QuorBool);
using WideSendMail = int32_t(QUOR_SMTP_CALL*)(const WideChar*, const WideChar*, const WideChar*,
                                              const WideChar*, const WideChar*, const WideChar*,
                                              const WideChar*, const WideChar*, const WideChar*,
                                              QuorBool, QuorBool);
// The symbols are cast from void*, so the compiler cannot check the calls themselves. These
// assertions tie the 8-bit types to the public header; the wide types have to follow them by hand,
// with WideChar in place of char.
static_assert(std::is_same_v<NarrowSendMail, QuorSendMailFn>,
              "the 8-bit call matches the public header");
using NarrowLastStatus = int32_t(QUOR_SMTP_CALL*)(char*, int32_t);
using WideLastStatus = int32_t(QUOR_SMTP_CALL*)(WideChar*, int32_t);
static_assert(std::is_same_v<NarrowLastStatus, QuorLastStatusFn>,
              "the 8-bit status matches the public header");

// Room for the whole status line.
constexpr int32_t kStatusSize = 512;

// The nine text arguments in the order of the call; unset ones are null.
enum Slot {
    kServer,
    kFrom,
    kTo,
    kSubject,
    kMessage,
    kQueryResults,
    kAttachment,
    kCc,
    kBcc,
    // The number of slots, not a slot: it sizes the arrays below and bounds the conversion loop in
    // Main. A new text goes before it.
    kSlots
};

// Indexed by Slot, so the order must match the enum. Error messages append "-file" to an entry
// when its text came from a file.
constexpr const char* kSlotFlags[kSlots] = {"--server",  "--from",    "--to",
                                            "--subject", "--message", "--query-results",
                                            "--attach",  "--cc",      "--bcc"};

// Owns the converted texts for the duration of the call. The pointers it hands out point into its
// strings, so the object must outlive the call and stay unchanged until it returns.
template <typename Text>
struct Arguments {
    std::optional<Text> text[kSlots];
    const typename Text::value_type* Pointer(Slot slot) const {
        // An unset text becomes null, while a text set to "" becomes a pointer to an empty string,
        // so the library receives the two as different values.
        return text[slot] ? text[slot]->c_str() : nullptr;
    }
};

// Words for the result line on standard output. Codes without a case here get the default text,
// just as ExitStatusFor gives them kExitSoftware.
const char* Meaning(int32_t result) {
    switch (result) {
        case QUOR_SMTP_OK: return "the message was accepted by the server";
        case QUOR_SMTP_E_ARGUMENT:
            return "the server, the sender or the To recipients are missing or empty";
        case QUOR_SMTP_E_SENDER_OR_TO:
            return "the sender could not be parsed or is empty, or To yields no recipient";
        case QUOR_SMTP_E_CC: return "Cc yields no recipient";
        case QUOR_SMTP_E_BCC: return "Bcc yields no recipient";
        case QUOR_SMTP_E_ATTACHMENT: return "the file attachment failed to load or to be added";
        case QUOR_SMTP_E_TEMP_FILE: return "a step of the query-results temporary file failed";
        case QUOR_SMTP_E_CONNECT:
            return "no session with the SMTP server: connecting, the greeting, TLS, the netrc "
                   "file or the login failed";
        case QUOR_SMTP_E_SEND:
            return "sending the message failed: the server refused it or a recipient, or the "
                   "session broke off";
        case QUOR_SMTP_E_INTERNAL: return "the library ran out of memory";
        default: return "unknown result code";
    }
}

// The status line of the last call, as UTF-8 (the 8-bit build's text from
// its code page); empty when the library has no QuorLastStatus or gives none.
std::string LastStatus(void* symbol, bool wide) {
    // A library without QuorLastStatus is not an error: the empty status makes Main print no
    // reason, and ExitStatusFor decides by the result code alone.
    if (symbol == nullptr) return {};
    if (wide) {
        // Zeroed first, so that a call that writes nothing leaves an empty string. The call's own
        // return value is not used; the text ends at the first zero unit.
        WideChar text[kStatusSize] = {};
        reinterpret_cast<WideLastStatus>(symbol)(text, kStatusSize);
        return quor::utf::Utf16ToUtf8<WideChar>(std::basic_string_view<WideChar>(text));
    }
    char text[kStatusSize] = {};
    reinterpret_cast<NarrowLastStatus>(symbol)(text, kStatusSize);
    return host::FromLibraryNarrow(text);
}

// The reply code of a status line, 0 when it has none.
int StatusCode(const std::string& status) {
    // Accepts "550" alone or "550 ..." and rejects "5501", where a fourth character other than a
    // space follows. Callers take 0 as "no code", which lies outside the 400 to 599 range tested
    // in ExitStatusFor.
    if (status.size() < 3 || (status.size() > 3 && status[3] != ' ')) return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (status[i] < '0' || status[i] > '9') return 0;
        code = code * 10 + (status[i] - '0');
    }
    return code;
}

// The enhanced status of a status line ("5.1.1"), empty when it has none.
std::string EnhancedStatus(const std::string& status) {
    // Nine characters are the shortest possible form: three digits, a space and "5.1.1".
    if (status.size() < 9) return {};
    // From "550 5.1.1 User unknown" the word between offset 4 and the space at 9 is taken,
    // "5.1.1". If no further space follows, the count becomes very large and substr takes the rest
    // of the line.
    const std::string word = status.substr(4, status.find(' ', 4) - 4);
    int dots = 0;
    for (const char c : word) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return {};
    }
    // Exactly two dots are required, so a plain number such as "12345" at the start of the text is
    // not taken for an enhanced status.
    return dots == 2 ? word : std::string();
}

// Starting rfind at position 0 lets it match there and nowhere else, so the rest of the text is
// not searched.
bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Prints to standard error and hands the status back, so that callers can report and leave in one
// return statement. The pointer to --help appears for usage errors only.
int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "quor-send: %s\n", message.c_str());
    if (status == kExitUsage) {
        std::fprintf(stderr, "Try 'quor-send --help'.\n");
    }
    return status;
}

// Reads the text of --message-file or --query-results-file; inline texts pass through.
bool ResolveSource(const TextSource& source, const char* flag, std::optional<std::string>& out,
                   std::string& error) {
    // With no source, `out` stays unset and the library later gets null. An inline text is passed
    // on even when empty.
    switch (source.kind) {
        case TextSource::Kind::None: return true;
        case TextSource::Kind::Inline: out = source.value; return true;
        case TextSource::Kind::File: break;
    }
    std::string content;
    if (!host::ReadWholeFile(source.value, content, error)) {
        error = std::string(flag) + "-file: " + error;
        return false;
    }
    // The library takes zero-terminated text: a NUL would silently cut it short.
    if (const size_t nul = content.find('\0'); nul != std::string::npos) {
        error = std::string(flag) + "-file: '" + source.value + "' holds a NUL byte at offset " +
                std::to_string(nul) + "; the text would end there";
        return false;
    }
    out = std::move(content);
    return true;
}

// Prints this program's version and the loaded library's.
int ShowVersion(const Options& o) {
    std::printf("quor-send %s\n", QUOR_SEND_VERSION);
    // Sends the program's own version out before loading, so that it comes ahead of a load error
    // on standard error. It is shown even when the library cannot be loaded.
    std::fflush(stdout);
    host::Library library;
    std::string error;
    if (!library.Load(o.wide, o.library, error)) {
        return Fail(kExitOsFile, error);
    }
    std::printf("%s %s (%s)\n", o.wide ? "quor_smtp_u" : "quor_smtp", library.Version().c_str(),
                library.LoadedFrom().c_str());
    return kExitSent;
}

// --register-event-source / --unregister-event-source: the registry only, no mail.
int RunEventSourceRegistration(const Options& o) {
    event_source::Outcome outcome;
    // Registering needs the library loaded, since its location is what gets registered; removing
    // the key needs no library. Were both flags set, registering would win.
    if (o.registerEventSource) {
        host::Library library;
        std::string error;
        if (!library.Load(o.wide, o.library, error)) {
            return Fail(kExitOsFile, error);
        }
        outcome = event_source::Register(library.LoadedFrom());
    } else {
        outcome = event_source::Unregister();
    }
    if (!outcome.done) {
        // The registry values could not be written (or removed).
        return Fail(kExitCantCreate, outcome.message);
    }
    std::printf("%s\n", outcome.message.c_str());
    return kExitSent;
}

}  // namespace

// Built once on the first call, so the returned reference stays valid until the program ends. The
// line breaks inside the meanings are part of the text. The rows describe the decisions of
// ExitStatusFor and have to change together with it.
const std::vector<ExitStatusRow>& ExitStatusTable() {
    static const std::vector<ExitStatusRow> table = {
        {kExitSent, "", "the message was accepted by the server (0)"},
        {kExitUsage, "EX_USAGE", "a bad command line;\nor -2: server, sender or To empty"},
        {kExitDataError, "EX_DATAERR",
         "-3, -5, -6: sender, To, Cc or Bcc unusable;\nor a text that cannot be passed to the "
         "library;\nor -10 with 5.6.x or 5.3.4: the message refused\n(a refusal of the message "
         "after DATA without\nan enhanced status reads as 5.6.0)"},
        {kExitNoInput, "EX_NOINPUT",
         "-7: the attachment failed to load;\nor a file of the command line cannot be read"},
        {kExitNoUser, "EX_NOUSER", "-9, -10 with 5xx 5.1.x: a recipient refused"},
        {kExitNoHost, "EX_NOHOST", "-9 with 550 5.4.4: the server's name does not exist"},
        {kExitUnavailable, "EX_UNAVAILABLE",
         "-9, -10 with any other 5xx: refused for good\n(TLS, the netrc file, the server); do not "
         "retry\nbefore fixing what the status names"},
        {kExitSoftware, "EX_SOFTWARE", "-12: out of memory; or an unknown result code"},
        {kExitOsFile, "EX_OSFILE", "the library or its QuorSendMail cannot be loaded"},
        {kExitCantCreate, "EX_CANTCREAT", "-8: the query-results temporary file failed"},
        {kExitTempFail, "EX_TEMPFAIL",
         "-9, -10 with any 4xx: refused for now, timed out,\nthe connection refused or lost, the "
         "lookup\nfailed for now; worth another try later"},
        {kExitNoPermission, "EX_NOPERM",
         "-9, -10 with 530, 534, 535, 538 (5.7.8, 5.7.9,\n5.7.11): the login refused or wanted"},
    };
    return table;
}

// The status line decides only after a connect or send failure, and only with a code from 400 to
// 599. Otherwise the result code is mapped on its own. So -10 with "550 5.1.1 User unknown" gives
// 67, while -10 with an empty status gives 75.
int ExitStatusFor(int32_t result, const std::string& status) {
    const int code = StatusCode(status);
    if ((result == QUOR_SMTP_E_CONNECT || result == QUOR_SMTP_E_SEND) && code >= 400 &&
        code <= 599) {
        const std::string enhanced = EnhancedStatus(status);
        // Tested before the enhanced status, so that a temporary refusal stays temporary whatever
        // its details: "450 5.1.1" would give 75, not 67.
        if (code < 500) return kExitTempFail;
        // From here the first match wins. The recipient test comes before the login codes, and the
        // trailing dot in the prefix keeps "5.10.1" from matching.
        if (BeginsWith(enhanced, "5.1.")) return kExitNoUser;
        if (enhanced == "5.4.4") return kExitNoHost;
        if (code == 530 || code == 534 || code == 535 || code == 538 || enhanced == "5.7.8" ||
            enhanced == "5.7.9" || enhanced == "5.7.11")
            return kExitNoPermission;
        if (BeginsWith(enhanced, "5.6.") || enhanced == "5.3.4") return kExitDataError;
        return kExitUnavailable;
    }
    // Reached with -9 or -10 only when the status carries no 4xx or 5xx code.
    switch (result) {
        case QUOR_SMTP_OK: return kExitSent;
        case QUOR_SMTP_E_ARGUMENT: return kExitUsage;
        case QUOR_SMTP_E_SENDER_OR_TO:
        case QUOR_SMTP_E_CC:
        case QUOR_SMTP_E_BCC: return kExitDataError;
        case QUOR_SMTP_E_ATTACHMENT: return kExitNoInput;
        case QUOR_SMTP_E_TEMP_FILE: return kExitCantCreate;
        // A library without QuorLastStatus.
        case QUOR_SMTP_E_CONNECT: return kExitUnavailable;
        case QUOR_SMTP_E_SEND: return kExitTempFail;
        default: return kExitSoftware;  // -12 and codes this program does not know
    }
}

// Matches the code and parts of the wording of the status line, so a changed text there silently
// loses its hint. The first match wins, and the narrower cases stand before the general ones.
std::string HintFor(const std::string& server, const std::string& status) {
    const bool implicitTls = BeginsWith(server, "smtps://");
    const bool plain = !implicitTls && !BeginsWith(server, "smtp+starttls://");
    const int code = StatusCode(status);
    if (!implicitTls &&
        (BeginsWith(status, "421 4.4.2 Timeout: no greeting") ||
         BeginsWith(status, "421 4.4.2 The server closed the connection before its greeting")))
        return "a server that sends no greeting may be waiting for TLS from the first byte "
               "(port 465): try smtps://";
    if (implicitTls && status.find("TLS with ") != std::string::npos &&
        status.find("the handshake failed") != std::string::npos)
        return "a server that speaks plain text first (ports 25 and 587) takes smtp:// or "
               "smtp+starttls://";
    if (status.find("the certificate is not trusted") != std::string::npos)
        return "the certificate's root is not in the system's trust store (on Linux "
               "SSL_CERT_FILE or SSL_CERT_DIR name others)";
    // Must stand before the general 530 case below, which would otherwise tell the user to add a
    // login without mentioning that it needs TLS.
    if (code == 530 && plain)
        return "the server wants a login, which goes only over TLS: use smtp+starttls:// or "
               "smtps:// with a login for the host in the netrc file";
    if (code == 530)
        return "the server wants a login: give one for the host in the netrc file ($NETRC or "
               "~/.netrc; %USERPROFILE%\\_netrc on Windows)";
    if (code == 535)
        return "the server refused the netrc file's login: check its login and password for "
               "the host";
    return {};
}

// Runs in a fixed order: parse, handle the flags that send nothing, read and convert the texts,
// load the library, make one call, then report. Each step before the call can end the run with its
// own exit status.
int Main(int argc, char** argv) {
    const ParseResult parsed = ParseArguments(host::Arguments(argc, argv));
    if (!parsed.error.empty()) {
        return Fail(kExitUsage, parsed.error);
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::fputs(HelpText().c_str(), stdout);
        return kExitSent;
    }
    if (o.version) {
        return ShowVersion(o);
    }
    if (o.registerEventSource || o.unregisterEventSource) {
        return RunEventSourceRegistration(o);
    }

    // Everything is read and converted before the library is touched, so that
    // a bad file or text sends nothing.
    std::string error;
    // Holds the texts before conversion: UTF-8 from the command line, or the raw bytes of a file,
    // which need not be UTF-8.
    Arguments<std::string> utf8;
    utf8.text[kServer] = o.server;
    utf8.text[kFrom] = o.from;
    utf8.text[kTo] = o.to;
    utf8.text[kSubject] = o.subject;
    utf8.text[kAttachment] = o.attachment;
    utf8.text[kCc] = o.cc;
    utf8.text[kBcc] = o.bcc;
    // The second file is not read when the first fails, so `error` describes the first failure.
    if (!ResolveSource(o.message, "--message", utf8.text[kMessage], error) ||
        !ResolveSource(o.queryResults, "--query-results", utf8.text[kQueryResults], error)) {
        return Fail(
            error.find("holds a NUL byte") != std::string::npos ? kExitDataError : kExitNoInput,
            error);
    }
    if (o.attachment && !host::CheckReadable(*o.attachment, error)) {
        return Fail(kExitNoInput, "--attach: " + error);
    }

    // Only the set that matches the chosen build is filled; the other stays unset and is not
    // passed.
    Arguments<std::string> narrow;
    Arguments<WideString> wide;
    for (int i = 0; i < kSlots; ++i) {
        if (!utf8.text[i]) {
            continue;
        }
        // Message and query results are the two slots that can come from a file. The distinction
        // picks the flag name in the error and, for the 8-bit build, whether the bytes are
        // converted.
        const bool fromFile = (i == kMessage && o.message.kind == TextSource::Kind::File) ||
                              (i == kQueryResults && o.queryResults.kind == TextSource::Kind::File);
        if (o.wide) {
            bool illFormed = false;
            // The replacement character never reaches the library, since ill-formed input ends the
            // run. A file with the single byte 0xE9 is thus refused with --wide, but passes
            // unchanged to the 8-bit build.
            wide.text[i] = quor::utf::Utf8ToUtf16<WideString::value_type>(
                *utf8.text[i], quor::utf::kReplacementCharacter, &illFormed);
            if (illFormed) {
                return Fail(kExitDataError, std::string(kSlotFlags[i]) + (fromFile ? "-file" : "") +
                                                " is not valid UTF-8 text");
            }
        } else if (fromFile) {
            narrow.text[i] = utf8.text[i];  // file bytes go to the 8-bit build as they are
        } else {
            // Returns nothing only on Windows; the Linux version copies the text.
            narrow.text[i] = host::ToLibraryNarrow(*utf8.text[i]);
            if (!narrow.text[i]) {
                return Fail(kExitDataError,
                            std::string(kSlotFlags[i]) +
                                " holds characters that the system code page cannot represent; "
                                "use --wide");
            }
        }
    }

    // The library echoes each entry to standard error as it writes it: the
    // innermost cause first, the call's own entry last.
    if (o.verbose) {
        // Set before loading, so that the variable is in place whenever the library looks for it.
        host::SetEnvironment("QUOR_SMTP_EVENT_ECHO", "1");
    }
    // Unloads when Main returns, so both symbols below are valid only within this scope. It has to
    // outlive the send call and the LastStatus call.
    host::Library library;
    if (!library.Load(o.wide, o.library, error)) {
        return Fail(kExitOsFile, error);
    }
    void* symbol = library.FindSendMail(error);
    if (symbol == nullptr) {
        return Fail(kExitOsFile, error);
    }
    // May be null; LastStatus handles that, so it is not checked here.
    void* lastStatus = library.FindLastStatus();
    if (o.verbose) {
        std::fprintf(stderr, "quor-send: calling QuorSendMail of %s\n",
                     library.LoadedFrom().c_str());
        std::fflush(stderr);
    }

    const QuorBool attachQueryResults = o.attachQueryResults ? 1 : 0;
    const QuorBool logSuccess = o.logSuccess ? 1 : 0;
    int32_t result = 0;
    // The same flag chose the conversion above and the default library, which keeps the pointer
    // type, the texts and the loaded build in step.
    if (o.wide) {
        const auto send = reinterpret_cast<WideSendMail>(symbol);
        result = send(wide.Pointer(kServer), wide.Pointer(kFrom), wide.Pointer(kTo),
                      wide.Pointer(kSubject), wide.Pointer(kMessage), wide.Pointer(kQueryResults),
                      wide.Pointer(kAttachment), wide.Pointer(kCc), wide.Pointer(kBcc),
                      attachQueryResults, logSuccess);
    } else {
        const auto send = reinterpret_cast<NarrowSendMail>(symbol);
        result = send(narrow.Pointer(kServer), narrow.Pointer(kFrom), narrow.Pointer(kTo),
                      narrow.Pointer(kSubject), narrow.Pointer(kMessage),
                      narrow.Pointer(kQueryResults), narrow.Pointer(kAttachment),
                      narrow.Pointer(kCc), narrow.Pointer(kBcc), attachQueryResults, logSuccess);
    }
    // Asked for right after the call, as the status describes the last one, and only after a
    // failure. On success the empty status suppresses the reason and the hint.
    const std::string status = result != QUOR_SMTP_OK ? LastStatus(lastStatus, o.wide) : "";
    // The result goes to standard output for scripts, the reason and hint to standard error. The
    // flush keeps the result line first when both end up in the same place.
    std::printf("%d: %s\n", static_cast<int>(result), Meaning(result));
    std::fflush(stdout);
    if (!status.empty()) {
        std::fprintf(stderr, "quor-send: not sent: %s\n", status.c_str());
        // The hints depend on the scheme of the server text, so there is none without --server.
        const std::string hint = o.server ? HintFor(*o.server, status) : "";
        if (!hint.empty()) std::fprintf(stderr, "quor-send: hint: %s\n", hint.c_str());
    }
    return ExitStatusFor(result, status);
}

}  // namespace quor_send

int main(int argc, char** argv) { return quor_send::Main(argc, argv); }
