// The command line of quor-send: one flag per parameter of QuorSendMail, plus
// the choice of library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor_send {

// Where a longer text comes from: the command line itself, or a file ("-" is
// standard input).
struct TextSource {
    enum class Kind { None, Inline, File };
    Kind kind = Kind::None;
    std::string value;  // the text, or the path
};

struct Options {
    std::optional<std::string> server;
    std::optional<std::string> from;
    std::optional<std::string> to;  // repeated --to flags are joined with ';'
    std::optional<std::string> subject;
    TextSource message;
    TextSource queryResults;
    std::optional<std::string> attachment;
    std::optional<std::string> cc;
    std::optional<std::string> bcc;
    bool attachQueryResults = false;
    bool logSuccess = false;
    bool wide = false;
    std::optional<std::string> library;
    bool registerEventSource = false;
    bool unregisterEventSource = false;
    bool help = false;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is good
};

// Parses the arguments after the program name.
ParseResult ParseArguments(const std::vector<std::string>& args);

std::string HelpText();

}  // namespace quor_send
