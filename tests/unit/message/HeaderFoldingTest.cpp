// Folding of long header lines, checked by unfolding them again.
#include "message/HeaderFolding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HeaderTestSupport.h"

namespace quor {
namespace {

using test::Lines;

// What a reader that unfolds gets: the line breaks removed.
std::string Unfolded(std::string line) {
    // The search starts over after each removal and stops at the CR LF that ends the whole text,
    // which is kept.
    for (size_t at; (at = line.find("\r\n")) != std::string::npos && at + 2 < line.size();)
        line.erase(at, 2);
    return line;
}

TEST(HeaderFoldingTest, ShortLinesStayAsTheyAre) {
    FoldedLine line("Subject: ");
    line.AppendText("  two  blanks\tand a tab ");
    EXPECT_EQ(line.Fold(kMaxLineLength), "Subject:   two  blanks\tand a tab \r\n");
}

TEST(HeaderFoldingTest, LongLinesFoldAtBlanksAndUnfoldToTheSameText) {
    std::string text;
    // Multiples of 7 get a tab and two blanks, the others one blank, so a fold may fall at a run.
    for (int i = 0; i < 300; ++i) text += "word" + std::to_string(i) + (i % 7 ? " " : "\t  ");
    FoldedLine line("Subject: ");
    line.AppendText(text);
    const std::string folded = line.Fold(kMaxLineLength);
    const std::vector<std::string> lines = Lines(folded);
    ASSERT_GT(lines.size(), 1u);
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), kMaxLineLength);
        EXPECT_NE(l.find_first_not_of(" \t"), std::string::npos) << "a line of blanks only";
    }
    // Folding may only insert line breaks: a blank added, dropped or turned from a tab would make
    // this comparison fail.
    EXPECT_EQ(Unfolded(folded), "Subject: " + text + "\r\n");
}

TEST(HeaderFoldingTest, AtomsStayWholeAndListCommasMayBreak) {
    FoldedLine line("To: ");
    const std::string longAddress(100, 'a');
    line.AppendAtom(longAddress + "@x.test");
    // The comma is an atom of its own with the permission to break behind it, so it stays on the
    // line of the address it follows.
    line.AppendAtom(",");
    line.AllowBreak();
    line.AppendAtom("b@y.test");
    line.AppendAtom(",");
    line.AllowBreak();
    line.AppendText("Cy Dee ");
    line.AppendAtom("<cy@z.test>");
    // No break is allowed inside the long address, so its line exceeds the limit instead of being
    // cut.
    EXPECT_EQ(line.Fold(kEncodedLineLength),
              "To: " + longAddress + "@x.test,\r\n b@y.test,Cy Dee <cy@z.test>\r\n");
    // With room for everything, the permitted breaks leave no trace, not even a blank after the
    // commas.
    EXPECT_EQ(line.Fold(kMaxLineLength),
              "To: " + longAddress + "@x.test,b@y.test,Cy Dee <cy@z.test>\r\n");
}

}  // namespace
}  // namespace quor
