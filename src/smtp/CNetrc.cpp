/*
 * Finds the login and password for a host in the user's netrc file. FindLogin gets the path from
 * FilePath, opens the file, checks its permissions and size, reads it whole and hands the text to
 * FindInText, which walks it token by token and fills in the caller's login. A file that does not
 * exist counts as no login, while one that cannot be used is reported to the event log and counts
 * as a failure. Passwords travel in SecretText, which overwrites its old text before taking new
 * text.
 */
#include "smtp/CNetrc.h"

#include <algorithm>
#include <vector>

#include "diag/CEventLogReporter.h"
#include "platform/SystemCalls.h"

namespace quor {
namespace {

// The writes go through a volatile pointer because the compiler could otherwise drop them as
// stores to memory that is about to be freed.
void WipeBytes(char* data, size_t size) {
    volatile char* p = data;
    for (size_t i = 0; i < size; ++i) p[i] = 0;
}

// A byte buffer that is wiped when it goes.
struct WipedBuffer {
    // Must get its full size before it is filled: growing it later would move the bytes and free
    // the old block without wiping it.
    std::vector<char> bytes;
    ~WipedBuffer() { WipeBytes(bytes.data(), bytes.size()); }
};

// Folds only ASCII letters, whatever the locale: 'M' (77) becomes 'm' (109), and other bytes must
// match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// NUL is not a blank here, so it stays inside a token and can reach the check at the end of
// FindLogin.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Splits the text into tokens: runs of non-blank characters, or a double-
// quoted string in which a backslash takes the next character as it is.
// "macdef" bodies (up to the next empty line) are skipped.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    ~Tokens() { current_.Wipe(); }

    bool Next() {
        while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
        if (pos_ >= text_.size()) return false;
        std::string token;
        if (text_[pos_] == '"') {
            for (++pos_; pos_ < text_.size() && text_[pos_] != '"'; ++pos_) {
                // An escaped quote does not end the token: "a\"b" yields a"b. A backslash that is
                // the last byte of the text is kept as it is.
                if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
                token += text_[pos_];
            }
            // Steps over the closing quote. If the quote was never closed, this leaves the
            // position one past the end, which the >= test above still treats as the end.
            ++pos_;
        } else {
            while (pos_ < text_.size() && !IsSpace(text_[pos_])) token += text_[pos_++];
        }
        current_.Assign(token);
        WipeBytes(token.data(), token.size());
        return true;
    }

    // The reference shows the newest token: the next call to Next() changes the text behind it.
    const std::string& Current() const { return current_.Text(); }

    void SkipMacro() {
        const size_t end = text_.find("\n\n", pos_);
        const size_t endCrLf = text_.find("\r\n\r\n", pos_);
        // npos is the largest size_t, so min picks whichever kind of empty line was found, or the
        // nearer of the two; it stays npos only when neither exists.
        size_t stop = std::min(end, endCrLf);
        pos_ = stop == std::string_view::npos ? text_.size() : stop;
    }

private:
    // A view, not a copy: the text must outlive this object.
    std::string_view text_;
    size_t pos_ = 0;
    SecretText current_;
};

}  // namespace

void SecretText::Assign(std::string_view text) {
    // Wiping comes first because assign may move to a larger block and free the old one with its
    // text still in it. For the same reason the argument must not point into this object's own
    // text.
    Wipe();
    text_.assign(text);
}

void SecretText::Wipe() {
    WipeBytes(text_.data(), text_.capacity());
    text_.clear();
}

bool CNetrc::FindInText(std::string_view text, const std::string& host, const std::string& user,
                        NetrcLogin& login) {
    Tokens tokens(text);
    enum class Entry { None, Other, Match } entry = Entry::None;
    std::string entryLogin;
    SecretText entryPassword;
    bool found = false;
    // An entry is complete when the next one begins or the text ends.
    auto finish = [&] {
        // An empty user accepts the first entry for the host; otherwise the login must match
        // exactly, case included. Without the !found test, a second entry for the same host would
        // do harm: its "machine" word stores the first entry, the loop stops with the second still
        // empty, and the last finish() would overwrite the result with empty strings.
        if (entry == Entry::Match && !found && (user.empty() || entryLogin == user)) {
            login.Login = entryLogin;
            login.Password.Assign(entryPassword.Text());
            found = true;
        }
        entryLogin.clear();
        entryPassword.Wipe();
    };
    while (!found && tokens.Next()) {
        const std::string& word = tokens.Current();
        if (word == "machine") {
            finish();
            if (!tokens.Next()) break;
            entry = EqualNoCase(tokens.Current(), host) ? Entry::Match : Entry::Other;
        } else if (word == "default") {
            finish();
            // Fits every host, so a "machine" entry placed after it is reached only if this one's
            // login is not the user asked for.
            entry = Entry::Match;
        } else if (word == "login" || word == "password" || word == "account") {
            // Both answers are taken before Next(), since word refers to the current token and
            // would then hold the value. Reading the value here also keeps a password such as
            // "machine" from being taken for a keyword.
            const bool isLogin = word == "login";
            const bool isPassword = word == "password";
            if (!tokens.Next()) break;
            if (isLogin) entryLogin = tokens.Current();
            if (isPassword) entryPassword.Assign(tokens.Current());
        } else if (word == "macdef") {
            finish();
            // The macro ends the entry, so a login or password after it belongs to none until the
            // next "machine" or "default".
            entry = Entry::None;
            tokens.SkipMacro();
        }
    }
    // The last entry has no following keyword to complete it.
    finish();
    return found;
}

tstring CNetrc::FilePath() {
    for (const sys::NetrcLocation& location : sys::kNetrcLocations) {
        tchar buffer[1024];
        const sys::Dword length =
            sys::SystemCalls().GetEnvironmentVariable(location.variable, buffer, 1024);
        // Zero means unset or empty; 1024 or more means the value did not fit. Either way the next
        // location is tried, but the first usable variable decides, even if its file does not
        // exist.
        if (length == 0 || length >= 1024) continue;
        return tstring(buffer, length) + location.suffix;
    }
    return tstring();
}

NetrcLookup CNetrc::FindLogin(const std::string& host, const std::string& user, NetrcLogin& login) {
    const tstring path = FilePath();
    if (path.empty()) return NetrcLookup::NoLogin;
    const sys::Handle file =
        sys::SystemCalls().CreateFile(path.c_str(), sys::kGenericRead, sys::kFileShareRead, nullptr,
                                      sys::kOpenExisting, sys::kFileAttributeNormal, nullptr);
    if (file == sys::kInvalidHandle) {
        const sys::Dword error = sys::SystemCalls().GetLastError();
        if (error == sys::kErrorFileNotFound || error == sys::kErrorPathNotFound) {
            return NetrcLookup::NoLogin;
        }
        ReportToEventLog(kSeverityError, 0,
                         QT("CNetrc::FindLogin: Failed to open netrc file ('%s').  CreateFile ")
                             QT("returned (%d)."),
                         path.c_str(), static_cast<int>(error));
        return NetrcLookup::Failed;
    }
    // Closes the file on every way out.
    struct Closer {
        // Declared only after the handle proved valid, so an invalid one is never closed.
        sys::Handle file;
        ~Closer() { sys::SystemCalls().CloseHandle(file); }
    } closer{file};

    bool readableByOthers = false;
    // Asks about the open handle, not the path, so the answer concerns the very file that is read
    // below.
    if (!sys::SystemCalls().IsFileReadableByOthers(file, &readableByOthers)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CNetrc::FindLogin: Failed to query the permissions of netrc file ")
                             QT("('%s').  The system returned (%d)."),
                         path.c_str(), static_cast<int>(sys::SystemCalls().GetLastError()));
        return NetrcLookup::Failed;
    }
    if (readableByOthers) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CNetrc::FindLogin: Netrc file ('%s') is readable by group or ")
                             QT("others; it is not used."),
                         path.c_str());
        return NetrcLookup::Failed;
    }
    const sys::Dword size = sys::SystemCalls().GetFileSize(file, nullptr);
    if (size == sys::kInvalidFileSize) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CNetrc::FindLogin: Failed to get size of netrc file ('%s').  ")
                             QT("GetFileSize returned (%d)."),
                         path.c_str(), static_cast<int>(sys::SystemCalls().GetLastError()));
        return NetrcLookup::Failed;
    }
    // Checked before the buffer is allocated, so the file's size cannot demand more than
    // kMaxFileSize bytes.
    if (size > static_cast<sys::Dword>(kMaxFileSize)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CNetrc::FindLogin: Netrc file ('%s') is larger than %d bytes."),
                         path.c_str(), kMaxFileSize);
        return NetrcLookup::Failed;
    }
    WipedBuffer content;
    content.bytes.resize(size);
    sys::Dword read = 0;
    // An empty file skips the read and ends as NoLogin; a read shorter than the size counts as a
    // failure.
    if (size > 0 &&
        (!sys::SystemCalls().ReadFile(file, content.bytes.data(), size, &read, nullptr) ||
         read != size)) {
        ReportToEventLog(kSeverityError, 0,
                         QT("CNetrc::FindLogin: Failed to read netrc file ('%s').  ReadFile ")
                             QT("returned (%d)."),
                         path.c_str(), static_cast<int>(sys::SystemCalls().GetLastError()));
        return NetrcLookup::Failed;
    }
    const std::string_view text(content.bytes.data(), content.bytes.size());
    if (!FindInText(text, host, user, login)) return NetrcLookup::NoLogin;
    // AUTH PLAIN separates login and password with NUL bytes: one inside
    // either would make the server read other credentials.
    if (login.Login.find('\0') != std::string::npos ||
        login.Password.Text().find('\0') != std::string::npos) {
        // FindInText has already filled in the caller's login, so it is emptied before the failure
        // is returned.
        WipeBytes(login.Login.data(), login.Login.size());
        login.Login.clear();
        login.Password.Wipe();
        ReportToEventLog(kSeverityError, 0,
                         QT("CNetrc::FindLogin: The login or password in netrc file ('%s') ")
                             QT("holds a NUL byte; it is not used."),
                         path.c_str());
        return NetrcLookup::Failed;
    }
    return NetrcLookup::Found;
}

}  // namespace quor
