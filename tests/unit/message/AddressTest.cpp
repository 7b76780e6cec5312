/*
 * Feeds text to the address parsers and checks the return value, the resulting record or list and
 * the exact event log entries together. The parser tables run row by row with a fresh log capture,
 * so an unexpected entry fails a row just as a missing one does. The single-address parser comes
 * first, then the list parser, which cuts at semicolons and has the pieces parsed one by one. The
 * display form comes last and is checked against the parser in a round trip.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "message/CSMTPAddress.h"
#include "message/CSMTPAddressUtils.h"

namespace quor::test {
namespace {

const std::string kParse = "CSMTPAddressUtils::ParseAddress: Address to parse ";

// One parse and what it leaves behind. In the failing rows name and email are empty, which states
// a rule: malformed text clears the record instead of leaving old values in it.
struct ParseCase {
    std::string text;
    bool ok;
    std::string name;
    std::string email;
    std::vector<Entry> entries;
};

std::string Quoted(const std::string& text) { return "('" + text + "')"; }

// Neither part is trimmed. The first '<' opens the address and the first '>' after it closes it:
// in "a>b <c> d>" these stand at offsets 4 and 6, so the address is "c", the name is "a>b " and
// the rest is dropped. A line break or a ';' is reported ahead of a bracket fault, as "a;b>"
// shows, and a bad text gives a single entry.
TEST(ParseAddress, SplitsNameAndAddressOrReportsTheFault) {
    const std::vector<ParseCase> cases = {
        {"ann.box", true, "", "ann.box", {}},
        {" ann.box ", true, "", " ann.box ", {}},
        {"Ann Lee <ann.box>", true, "Ann Lee ", "ann.box", {}},
        {"<ann.box>", true, "", "ann.box", {}},
        {"\"Lee, Ann\" <ann.box>", true, "\"Lee, Ann\" ", "ann.box", {}},
        {"Ann<ann.box>", true, "Ann", "ann.box", {}},
        {"Ann <ann.box> office", true, "Ann ", "ann.box", {}},
        {"Ann <a<b>", true, "Ann ", "a<b", {}},
        {"Ann <>", true, "Ann ", "", {}},
        // A ">" in the name: the address runs to the first ">" after the "<".
        {"a>b <c>", true, "a>b ", "c", {}},
        {"a>b <c> d>", true, "a>b ", "c", {}},
        {"J\xC3\xB6rg <j\xC3\xB6rg.box>", true, "J\xC3\xB6rg ", "j\xC3\xB6rg.box", {}},
        {"ann.box>",
         false,
         "",
         "",
         {{kError,
           kParse + Quoted("ann.box>") + " is badly formed; '>' exists without a preceding '<'"}}},
        {"Ann <ann.box",
         false,
         "",
         "",
         {{kError, kParse + Quoted("Ann <ann.box") +
                       " is badly formed; '<' exists without a matching '>' at end of string"}}},
        {"a> <b",
         false,
         "",
         "",
         {{kError, kParse + Quoted("a> <b") +
                       " is badly formed; '<' exists without a matching '>' at end of string"}}},
        {"ann.box;",
         false,
         "",
         "",
         {{kError, kParse + Quoted("ann.box;") + " contains a ';' which can't be handled now."}}},
        {"a;b>",
         false,
         "",
         "",
         {{kError, kParse + Quoted("a;b>") + " contains a ';' which can't be handled now."}}},
        // Line breaks would become extra commands or header lines.
        {"a>\r\nRCPT TO:<b",
         false,
         "",
         "",
         {{kError,
           kParse + Quoted("a>\r\nRCPT TO:<b") + " is badly formed; it contains a line break."}}},
        {"ann.box\n",
         false,
         "",
         "",
         {{kError, kParse + Quoted("ann.box\n") + " is badly formed; it contains a line break."}}},
        {"Ann\r <ann.box>",
         false,
         "",
         "",
         {{kError,
           kParse + Quoted("Ann\r <ann.box>") + " is badly formed; it contains a line break."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        EventLogCapture log;
        // The record starts with old values, so a field the parser failed to overwrite or clear
        // shows up in the comparison.
        CSMTPAddress address(T("stale.box"), T("Stale "));
        EXPECT_EQ(CSMTPAddressUtils::ParseAddress(T(c.text), address), c.ok);
        EXPECT_EQ(Utf8(address.FriendlyName), c.name);
        EXPECT_EQ(Utf8(address.EmailAddress), c.email);
        EXPECT_EQ(Entries(log), c.entries);
    }
}

// Unlike the malformed texts above, empty text does not clear the record.
TEST(ParseAddress, EmptyTextIsReportedAndLeavesTheRecordAlone) {
    EventLogCapture log;
    CSMTPAddress address(T("kept.box"), T("Kept "));
    EXPECT_FALSE(CSMTPAddressUtils::ParseAddress(tstring(), address));
    EXPECT_EQ(Utf8(address.EmailAddress), "kept.box");
    EXPECT_EQ(Utf8(address.FriendlyName), "Kept ");
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{
                  {kError, "CSMTPAddressUtils::ParseAddress: Address to parse is empty."}}));
}

// One list parse. The count is the return value and covers only the pieces that parsed; the
// entries stand in the order the pieces were met.
struct ListCase {
    std::string text;
    int count;
    std::vector<std::string> addresses;  // FormatDisplay of each appended record
    std::vector<Entry> entries;
};

// The list parser's own warning, which follows the error ParseAddress wrote for the same piece. A
// bad piece therefore leaves two entries.
Entry BadPiece(const std::string& piece) {
    return {kWarning, "CSMTPAddressUtils::ParseMultipleAddresses: Address substring ('" + piece +
                          "') could not be parsed."};
}

const Entry kEmptyAddress{kError, "CSMTPAddressUtils::ParseAddress: Address to parse is empty."};

// An empty piece at the start or between two addresses is reported, while separators after the
// last address are silent: "a;;b" gives an error and a warning, "a;b;;;" gives nothing. ";;;" is
// reported once, not three times. A bad piece does not end the scan, so the "d" in "a;Bo <b;c>;d"
// is still appended.
TEST(ParseMultipleAddresses, CutsAtSeparatorsAndSkipsBadPieces) {
    const std::vector<ListCase> cases = {
        {"a", 1, {"a"}, {}},
        {"a;b", 2, {"a", "b"}, {}},
        {"a;b;;;", 2, {"a", "b"}, {}},
        {"a; b", 2, {"a", " b"}, {}},
        {"a; ", 2, {"a", " "}, {}},
        {"ann.box;Bo Li <bo.box>", 2, {"ann.box", "Bo Li <bo.box>"}, {}},
        {";a", 1, {"a"}, {kEmptyAddress, BadPiece("")}},
        {"a;;b", 2, {"a", "b"}, {kEmptyAddress, BadPiece("")}},
        {";;;", 0, {}, {kEmptyAddress, BadPiece("")}},
        // A ";" inside brackets still cuts: both halves are badly formed.
        {"a;Bo <b;c>;d",
         2,
         {"a", "d"},
         {{kError,
           "CSMTPAddressUtils::ParseAddress: Address to parse ('Bo <b') is badly formed; "
           "'<' exists without a matching '>' at end of string"},
          BadPiece("Bo <b"),
          {kError,
           "CSMTPAddressUtils::ParseAddress: Address to parse ('c>') is badly formed; "
           "'>' exists without a preceding '<'"},
          BadPiece("c>")}},
        {"a;b\r\nDATA;c",
         2,
         {"a", "c"},
         {{kError,
           "CSMTPAddressUtils::ParseAddress: Address to parse ('b\r\nDATA') is badly "
           "formed; it contains a line break."},
          BadPiece("b\r\nDATA")}},
        {"Ann <>;b", 2, {"", "b"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        EventLogCapture log;
        CSMTPAddressList list;
        EXPECT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(T(c.text), list), c.count);
        std::vector<std::string> shown;
        // "Ann <>" parses and is counted, yet shows as an empty string, because the display form
        // needs an address.
        for (const auto& a : list) shown.push_back(Utf8(a.FormatDisplay()));
        EXPECT_EQ(shown, c.addresses);
        EXPECT_EQ(Entries(log), c.entries);
    }
}

// The return value tells two outcomes apart: -1 for no text at all, 0 for text such as ";;;" that
// held no usable address.
TEST(ParseMultipleAddresses, EmptyTextFailsAndLeavesTheList) {
    EventLogCapture log;
    CSMTPAddressList list{CSMTPAddress(T("x"), tstring())};
    EXPECT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(tstring(), list), -1);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(
        Entries(log),
        (std::vector<Entry>{
            {kError, "CSMTPAddressUtils::ParseMultipleAddresses: Address to parse is empty."}}));
}

TEST(ParseMultipleAddresses, AppendsAfterEarlierRecordsAndCountsOnlyItsOwn) {
    CSMTPAddressList list;
    EXPECT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(T("a;b"), list), 2);
    EXPECT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(T("Cy <c>"), list), 1);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(Utf8(list[0].EmailAddress), "a");
    EXPECT_EQ(Utf8(list[1].EmailAddress), "b");
    EXPECT_EQ(Utf8(list[2].EmailAddress), "c");
    EXPECT_EQ(Utf8(list[2].FriendlyName), "Cy ");
}

TEST(ParseMultipleAddresses, ALongListIsParsedInOrder) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "User " + std::to_string(i) + " <u" + std::to_string(i) + ">;";
    // The text ends with a ';', which must not add a record or change the count.
    CSMTPAddressList list;
    ASSERT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(T(text), list), 20000);
    EXPECT_EQ(Utf8(list[12345].FormatDisplay()), "User 12345 <u12345>");
    EXPECT_EQ(Utf8(list.back().EmailAddress), "u19999");
}

// The display form adds no space before the '<'. The one in "Ann Lee <ann.box>" belongs to the
// name, so a parser that trimmed names would change what is shown.
TEST(FormatDisplay, JoinsNameAndAddress) {
    struct Case {
        std::string name, email, display;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"Ann ", "", ""},
        {"", "ann.box", "ann.box"},
        {"Ann Lee ", "ann.box", "Ann Lee <ann.box>"},
        {"Ann", "ann.box", "Ann<ann.box>"},
        {"\"Lee, Ann\" ", "ann.box", "\"Lee, Ann\" <ann.box>"},
    };
    for (const auto& c : cases) {
        // The constructor takes the address first and the name second, the reverse of the table's
        // columns.
        const CSMTPAddress address(T(c.email), T(c.name));
        EXPECT_EQ(Utf8(address.FormatDisplay()), c.display)
            << "'" << c.name << "' '" << c.email << "'";
    }
}

// This holds for text that ends at the '>' or has no brackets. "Ann <ann.box> office" would come
// back without its last word.
TEST(FormatDisplay, RoundTripsThroughTheParser) {
    for (const std::string text :
         {"Ann Lee <ann.box>", "Ann<ann.box>", "ann.box", "\"A\" <a@b.c>"}) {
        CSMTPAddress address;
        ASSERT_TRUE(CSMTPAddressUtils::ParseAddress(T(text), address));
        EXPECT_EQ(Utf8(address.FormatDisplay()), text);
    }
}

TEST(CSMTPAddress, CopiesAreIndependent) {
    CSMTPAddress a(T("a.box"), T("A "));
    CSMTPAddress b = a;
    b.EmailAddress = T("b.box");
    EXPECT_EQ(Utf8(a.EmailAddress), "a.box");
    const CSMTPAddress& same = a;
    a = same;  // self-assignment changes nothing
    EXPECT_EQ(Utf8(a.FormatDisplay()), "A <a.box>");
}

}  // namespace
}  // namespace quor::test
