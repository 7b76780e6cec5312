// RFC 5322 quoted strings, for display names that hold specials.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// Whether `text` holds one of the RFC 5322 specials: ( ) < > [ ] : ; @ \ , .
// or a double quote. A display name that does must be quoted.
bool HasSpecials(std::string_view text);

// Whether `text` is exactly one well-formed quoted string: a quote, then
// characters of which every quote and backslash is escaped with a backslash,
// then a closing quote.
bool IsQuotedString(std::string_view text);

// `text` between quotes, with a backslash before each quote and backslash.
std::string QuoteString(std::string_view text);

// The content of a text for which IsQuotedString holds, escapes removed.
std::string UnquoteString(std::string_view quoted);

}  // namespace quor
