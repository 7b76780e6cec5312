/*
 * Flattens header values to a single line and builds the delimiters around the text part of a
 * multipart message, both of which take their boundary from the same constant.
 */
#include "message/HeaderText.h"

namespace quor {

tstring SingleLineText(tstring_view value) {
    tstring line;
    line.reserve(value.size());
    bool inBreak = false;
    for (tchar c : value) {
        if (c == QT('\r') || c == QT('\n')) {
            // Only the first character of a run adds a blank: "a\r\n\r\nb" becomes "a b".
            if (!inBreak) line += QT(' ');
            inBreak = true;
        } else {
            line += c;
            inBreak = false;
        }
    }
    return line;
}

tstring MimeTextPartHeader(tstring_view charset) {
    return QT("\r\n--") + tstring(kMimeBoundary) + QT("\r\nContent-Type: text/plain; charset=") +
           tstring(charset) + QT("\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n");
}

tstring MimeClosingDelimiter() { return QT("\r\n--") + tstring(kMimeBoundary) + QT("--"); }

}  // namespace quor
