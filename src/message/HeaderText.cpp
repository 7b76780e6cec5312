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

}  // namespace quor
