// The user's netrc file, read the way ftp clients and curl read it: the login
// and password of the first "machine" entry whose name is the host (and whose
// login is the wanted user, when one is wanted), else of the "default" entry.
//
// The file is $NETRC or ~/.netrc on Linux and %USERPROFILE%\_netrc on
// Windows. On Linux a file that group or others may read is refused, and so
// is an entry whose login or password holds a NUL byte. The
// password never reaches an entry; every copy of it is wiped when dropped.
#pragma once

#include <string>

#include "text/Text.h"

namespace quor {

// A text that is overwritten with zeros before its memory is given back.
class SecretText {
public:
    SecretText() = default;
    ~SecretText() { Wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void Assign(std::string_view text);
    void Wipe();
    const std::string& Text() const { return text_; }
    bool Empty() const { return text_.empty(); }

private:
    std::string text_;
};

struct NetrcLogin {
    std::string Login;
    SecretText Password;
};

enum class NetrcLookup {
    Found,    // `login` is filled in
    NoLogin,  // no file, or no entry for the host: log in without credentials
    Failed,   // the file exists but cannot be used; reported
};

class CNetrc {
public:
    // The largest file read, in bytes.
    static constexpr int kMaxFileSize = 64 * 1024;

    // Looks `host` up (8-bit text, no case distinction); `user`, when not
    // empty, must also be the entry's login.
    static NetrcLookup FindLogin(const std::string& host, const std::string& user,
                                 NetrcLogin& login);

    // The same on the text of a file (exposed for the tests).
    static bool FindInText(std::string_view text, const std::string& host, const std::string& user,
                           NetrcLogin& login);

    // The file's path, or empty when none of the variables is set.
    static tstring FilePath();
};

}  // namespace quor
