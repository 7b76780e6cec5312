/*
 * Collects a header line as pieces and decides on line breaks only once the whole line is known.
 * The Append methods record where a fold is allowed, and Fold then walks the pieces in order,
 * breaking before one that would overrun the limit. Fold changes no state, so it can be called
 * again with another limit.
 */
#include "message/HeaderFolding.h"

namespace quor {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AllBlank(std::string_view text) {
    for (char c : text)
        if (!IsBlank(c)) return false;
    return true;
}

}  // namespace

FoldedLine::FoldedLine(std::string_view name) : name_(name) {}

// A pending AllowBreak is used up by the next text that is not empty. If that text starts with a
// blank, the fold goes before that blank and no extra one is added.
void FoldedLine::Append(std::string_view text, Break breakBefore) {
    if (text.empty()) return;
    if (breakAllowed_ && breakBefore == Break::None) breakBefore = Break::Inserted;
    breakAllowed_ = false;
    if (breakBefore == Break::None && !pieces_.empty()) {
        // Joined text becomes part of the previous piece, so Fold measures both as one unit and
        // cannot part them.
        pieces_.back().text += text;
    } else {
        pieces_.push_back({std::string(text), breakBefore});
    }
}

void FoldedLine::AppendText(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        // A piece: an optional run of blanks, then everything up to the next blank.
        size_t end = at;
        while (end < text.size() && IsBlank(text[end])) ++end;
        const bool blankFirst = end > at;
        while (end < text.size() && !IsBlank(text[end])) ++end;
        Append(text.substr(at, end - at), blankFirst ? Break::BeforeBlank : Break::None);
        at = end;
    }
}

void FoldedLine::AppendAtom(std::string_view text) { Append(text, Break::None); }

void FoldedLine::AllowBreak() { breakAllowed_ = true; }

std::string FoldedLine::Fold(size_t limit) const {
    std::string out = name_;
    // The name may itself end a line of its own; what counts is its last line.
    const size_t lastBreak = name_.rfind("\r\n");
    // Only characters after the name's last CR LF share a line with the first piece.
    size_t lineLength =
        lastBreak == std::string::npos ? name_.size() : name_.size() - lastBreak - 2;
    size_t total = lineLength;
    for (const Piece& piece : pieces_) total += piece.text.size();
    const bool fold = total > limit;
    for (const Piece& piece : pieces_) {
        const size_t added = piece.breakBefore == Break::Inserted ? 1 : 0;
        const bool breakable = piece.breakBefore != Break::None && !AllBlank(piece.text);
        // With limit 10, name "S: " and pieces "Hello" and " big", the line stands at 8 and 8 + 4
        // passes 10, so " big" starts the next line.
        if (fold && breakable && lineLength + piece.text.size() > limit) {
            out += piece.breakBefore == Break::Inserted ? "\r\n " : "\r\n";
            lineLength = added;
        }
        out += piece.text;
        lineLength += piece.text.size();
    }
    out += "\r\n";
    return out;
}

}  // namespace quor
