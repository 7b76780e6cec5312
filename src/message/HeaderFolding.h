// One header line built from pieces, folded (RFC 5322 section 2.2.3) only
// where its pieces allow and only when it is too long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// The longest line a header may have (RFC 5322 section 2.1.1), and the
// length that header lines keep to where a blank allows a fold (RFC 5322
// section 2.1.1's SHOULD; RFC 2047 section 2 for lines with encoded words).
inline constexpr size_t kMaxLineLength = 998;
inline constexpr size_t kEncodedLineLength = 78;

class FoldedLine {
public:
    // The line begins with `name` (such as "Subject: "), which is never folded
    // (and may end in a line break of its own: its last line is what counts).
    explicit FoldedLine(std::string_view name);

    // Text that may be folded before each of its runs of blanks and tabs; a
    // reader that unfolds the line gets the text back unchanged.
    void AppendText(std::string_view text);
    // Text that is never folded inside, joined to what stands before it.
    void AppendAtom(std::string_view text);
    // A place where the line may be folded by adding a line break and a blank
    // (after the comma of an address list, where a blank changes nothing).
    void AllowBreak();

    // The line, ended by CR LF: as appended when it is at most `limit`
    // characters long, otherwise folded at the latest allowed places so that
    // no line is longer than `limit` where the pieces allow it. A fold never
    // leaves a line of blanks only.
    std::string Fold(size_t limit) const;

private:
    enum class Break { None, BeforeBlank, Inserted };
    struct Piece {
        std::string text;
        Break breakBefore;
    };
    void Append(std::string_view text, Break breakBefore);

    std::string name_;
    std::vector<Piece> pieces_;
    bool breakAllowed_ = false;
};

}  // namespace quor
