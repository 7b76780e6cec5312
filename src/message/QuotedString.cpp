/*
 * Recognises, writes and reads back quoted strings. QuoteString and UnquoteString undo each other,
 * and UnquoteString relies on IsQuotedString having accepted its input.
 */
#include "message/QuotedString.h"

namespace quor {

bool HasSpecials(std::string_view text) {
    return text.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

bool IsQuotedString(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '"') return false;
        // An escape takes the next character, which must not be the closing quote.
        if (text[i] == '\\' && ++i + 1 >= text.size()) return false;
    }
    return true;
}

std::string QuoteString(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string UnquoteString(std::string_view quoted) {
    std::string text;
    for (size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\') ++i;
        text += quoted[i];
    }
    return text;
}

}  // namespace quor
