#include "message/HeaderText.h"

namespace quor {

tstring SingleLineText(tstring_view value) {
    tstring line;
    line.reserve(value.size());
    bool inBreak = false;
    for (tchar c : value) {
        if (c == QT('\r') || c == QT('\n')) {
            if (!inBreak) line += QT(' ');
            inBreak = true;
        } else {
            line += c;
            inBreak = false;
        }
    }
    return line;
}

namespace {

// A character that may stand in a MIME token: printable ASCII other than
// the separators ()<>@,;:\"/[]?=.
bool IsTokenChar(tchar c) {
    if (c <= QT(' ') || c >= 0x7F) return false;
    return tstring_view(QT("()<>@,;:\\\"/[]?=")).find(c) == tstring_view::npos;
}

}  // namespace

tstring MimeParameterValue(tstring_view value) {
    bool token = !value.empty();
    for (tchar c : value) token = token && IsTokenChar(c);
    if (token) return tstring(value);
    tstring quoted = QT("\"");
    for (tchar c : value) {
        if (c == QT('"') || c == QT('\\')) quoted += QT('\\');
        quoted += c;
    }
    quoted += QT('"');
    return quoted;
}

tstring MimeTextPartHeader() {
    return QT("\r\n--") + tstring(kMimeBoundary) +
           QT("\r\nContent-Type: text/plain; charset=us-ascii\r\n"
              "Content-Transfer-Encoding: quoted-printable\r\n\r\n");
}

tstring MimePartHeader(tstring_view title) {
    const tstring name = MimeParameterValue(title);
    return QT("\r\n\r\n--") + tstring(kMimeBoundary) +
           QT("\r\nContent-Type: application/octet-stream; name=") + name +
           QT("\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
              "filename=") +
           name + QT("\r\n\r\n");
}

tstring MimeClosingDelimiter() { return QT("\r\n--") + tstring(kMimeBoundary) + QT("--"); }

}  // namespace quor
