// The address parsers and the IDNA conversion of CSMTPAddressUtils: the
// records and the entries of each text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "message/CSMTPAddress.h"
#include "message/CSMTPAddressUtils.h"

namespace quor::test {
namespace {

// Feeds texts to the two address parsers and the domain conversion, and compares the return value,
// the record, list or text left behind, and the log entries in their order. A capture is opened
// before the call under test wherever entries are compared, and the table loops open a new one for
// each case, so no case sees another's entries. The list parser's expectations include the single
// parser's errors, each followed by a warning for the piece, so changing a message of ParseAddress
// also touches the list cases. The conversion cases carry one answer per platform, and the build
// picks which one counts.
const std::string kParse = "CSMTPAddressUtils::ParseAddress: Address to parse ";

// One text for ParseAddress with the whole outcome. A refused text expects empty name and email,
// because the parser clears the record even when it fails. Empty entries mean that nothing may be
// logged.
struct ParseCase {
    std::string text;
    bool ok;
    std::string name;
    std::string email;
    std::vector<Entry> entries;
};

// Wraps the text as the log messages do, so "a> <b" appears there as ('a> <b').
std::string Quoted(const std::string& text) { return "('" + text + "')"; }

TEST(CSMTPAddressUtilsTest, ParseAddressSplitsNameAndAddressOrReportsTheFault) {
    // The address starts after the first "<" and ends at the next ">", so "Ann <a<b>" yields "a<b"
    // and the text after the bracket in "Ann <ann.box> office" is dropped. Spaces are kept on both
    // sides. A text with several faults gets one entry: "a;b>" reports the ";" and not the stray
    // ">", and a line break is reported ahead of misplaced brackets.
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
        // The record starts with old values so that leftovers show. Plain "ann.box" must turn the
        // name "Stale " into "", and a refused text must empty both fields.
        CSMTPAddress address(T("stale.box"), T("Stale "));
        EXPECT_EQ(CSMTPAddressUtils::ParseAddress(T(c.text), address), c.ok);
        EXPECT_EQ(Utf8(address.FriendlyName), c.name);
        EXPECT_EQ(Utf8(address.EmailAddress), c.email);
        EXPECT_EQ(Entries(log), c.entries);
    }
}

// Empty text is the exception to the clearing: the call fails before it touches the record, so
// both old values must survive.
TEST(CSMTPAddressUtilsTest, ParseAddressEmptyTextIsReportedAndLeavesTheRecordAlone) {
    EventLogCapture log;
    CSMTPAddress address(T("kept.box"), T("Kept "));
    EXPECT_FALSE(CSMTPAddressUtils::ParseAddress(tstring(), address));
    EXPECT_EQ(Utf8(address.EmailAddress), "kept.box");
    EXPECT_EQ(Utf8(address.FriendlyName), "Kept ");
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{
                  {kError, "CSMTPAddressUtils::ParseAddress: Address to parse is empty."}}));
}

// One text for ParseMultipleAddresses. The count is the return value and covers appended records
// only; a refused piece adds nothing to it but leaves its entries in the log.
struct ListCase {
    std::string text;
    int count;
    std::vector<std::string> addresses;  // FormatDisplay of each appended record
    std::vector<Entry> entries;
};

// The warning the list parser adds after ParseAddress has logged its own error for the same piece,
// so in the expected entries it comes second of each pair.
Entry BadPiece(const std::string& piece) {
    return {kWarning, "CSMTPAddressUtils::ParseMultipleAddresses: Address substring ('" + piece +
                          "') could not be parsed."};
}

// An empty piece between separators is handed to ParseAddress like any other, which logs this
// error before the list parser's BadPiece("").
const Entry kEmptyAddress{kError, "CSMTPAddressUtils::ParseAddress: Address to parse is empty."};

TEST(CSMTPAddressUtilsTest, ParseMultipleAddressesCutsAtSeparatorsAndSkipsBadPieces) {
    // A run of separators at the end closes the list silently, but an empty piece before that is
    // reported. So "a;b;;;" logs nothing, while ";;;" reports its first empty piece once and lets
    // the rest end the list. Pieces are not trimmed: "a; " yields a second record whose address is
    // one space. "Ann <>" counts as a record although its display is empty, which is why "Ann
    // <>;b" gives 2.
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
        for (const auto& a : list) shown.push_back(Utf8(a.FormatDisplay()));
        EXPECT_EQ(shown, c.addresses);
        EXPECT_EQ(Entries(log), c.entries);
    }
}

// Empty text returns -1, distinct from the 0 of ";;;", where there was text but no usable piece.
// The record already in the list must remain.
TEST(CSMTPAddressUtilsTest, ParseMultipleAddressesEmptyTextFailsAndLeavesTheList) {
    EventLogCapture log;
    CSMTPAddressList list{CSMTPAddress(T("x"), tstring())};
    EXPECT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(tstring(), list), -1);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(
        Entries(log),
        (std::vector<Entry>{
            {kError, "CSMTPAddressUtils::ParseMultipleAddresses: Address to parse is empty."}}));
}

// The second call returns 1 although the list then holds three records, so a caller can't take the
// return value for the list's size.
TEST(CSMTPAddressUtilsTest, ParseMultipleAddressesAppendsAfterEarlierRecordsAndCountsOnlyItsOwn) {
    CSMTPAddressList list;
    EXPECT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(T("a;b"), list), 2);
    EXPECT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(T("Cy <c>"), list), 1);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(Utf8(list[0].EmailAddress), "a");
    EXPECT_EQ(Utf8(list[1].EmailAddress), "b");
    EXPECT_EQ(Utf8(list[2].EmailAddress), "c");
    EXPECT_EQ(Utf8(list[2].FriendlyName), "Cy ");
}

// The text ends in ";", which must not add a record, so the count is exactly 20000. Numbering
// starts at 0, so index 12345 holds "User 12345" and the last record is u19999.
TEST(CSMTPAddressUtilsTest, ParseMultipleAddressesALongListIsParsedInOrder) {
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "User " + std::to_string(i) + " <u" + std::to_string(i) + ">;";
    CSMTPAddressList list;
    ASSERT_EQ(CSMTPAddressUtils::ParseMultipleAddresses(T(text), list), 20000);
    EXPECT_EQ(Utf8(list[12345].FormatDisplay()), "User 12345 <u12345>");
    EXPECT_EQ(Utf8(list.back().EmailAddress), "u19999");
}

// ---------------------------------------------------------------------------
// International domains through the system's own IDNA: libidn2 on Linux,
// IdnToAscii under Windows. Where the two differ, each keeps its answer.

#if defined(_WIN32)
constexpr bool kWindows = true;
#else
// Chooses the column of expected results at run time, so both columns are compiled on either
// platform.
constexpr bool kWindows = false;
#endif

TEST(CSMTPAddressUtilsTest, ToAsciiDomainNonAsciiDomainsBecomeALabelsAsTheSystemMakesThem) {
    struct Case {
        std::string address;
        // The converted address on Linux and on Windows; empty: refused, with
        // that platform's error code.
        std::string linux, windows;
        // Zero where the address is accepted; otherwise the number expected in the log message.
        int linuxError, windowsError;
    };
    std::string longLabel;
    for (int i = 0; i < 60; ++i) longLabel += "\xC3\xBC";  // 60 u-umlauts: 66 after conversion
    // Literals are split after an escape when the next letter is a hex digit: in "\xBC" followed
    // by "cher", the "c" would otherwise be read as part of the escape. Only the text after the
    // "@" decides whether a conversion happens, so the address with a non-ASCII local part and the
    // domain x.test comes back unchanged.
    const std::vector<Case> cases = {
        {"ann@b\xC3\xBC"
         "cher.example",
         "ann@xn--bcher-kva.example", "ann@xn--bcher-kva.example", 0, 0},
        // The local part stays, mixed case included; the domain is mapped.
        {"Ann.Box@B\xC3\x9C"
         "CHER.Example",
         "Ann.Box@xn--bcher-kva.example", "Ann.Box@xn--bcher-kva.example", 0, 0},
        // ASCII domains never reach the library: A-labels and case stay.
        {"ann@xn--bcher-kva.EXAMPLE", "ann@xn--bcher-kva.EXAMPLE", "ann@xn--bcher-kva.EXAMPLE", 0,
         0},
        {"ann@[192.0.2.1]", "ann@[192.0.2.1]", "ann@[192.0.2.1]", 0, 0},
        {"no-domain", "no-domain", "no-domain", 0, 0},
        {"xn--bcher-kva.b\xC3\xBC"
         "cher.example@x.test",
         "xn--bcher-kva.b\xC3\xBC"
         "cher.example@x.test",
         "xn--bcher-kva.b\xC3\xBC"
         "cher.example@x.test",
         0, 0},
        // An A-label beside a U-label passes through.
        {"a@xn--bcher-kva.b\xC3\xBC"
         "cher.example",
         "a@xn--bcher-kva.xn--bcher-kva.example", "a@xn--bcher-kva.xn--bcher-kva.example", 0, 0},
        // Eszett and final sigma: IDNA2008 keeps them (non-transitional);
        // Windows maps them to "ss" and sigma (transitional, as Wine 8 does).
        {"a@stra\xC3\x9F"
         "e.de",
         "a@xn--strae-oqa.de", "a@strasse.de", 0, 0},
        {"a@\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCF\x8C\xCF\x82.gr",
         "a@xn--qxaegecap6byf.gr", "a@xn--qxaegecap4c9d.gr", 0, 0},
        {"a@\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp", "a@xn--wgv71a119e.jp", "a@xn--wgv71a119e.jp",
         0, 0},
        // Refused: a label over 63 after conversion, an empty label.
        {"a@" + longLabel + ".example", "", "", -203, 123},
        {"a@b\xC3\xBC"
         "cher..example",
         "", "", 22, 123},
        // IDNA2008 disallows a symbol; Windows (Wine 8) converts it.
        {"a@\xE2\x98\x83.net", "", "a@xn--n3h.net", -304, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::optional<tstring> text = HostText(c.address);
        if (!text) continue;  // the 8-bit build's code page cannot hold it
        // An empty expected text doubles as the mark of a refusal and selects the branch below.
        const std::string& expected = kWindows ? c.windows : c.linux;
        const int error = kWindows ? c.windowsError : c.linuxError;
        EventLogCapture log;
        // The conversion rewrites its argument in place, so it works on a copy and the original
        // stays at hand for the comparison after a refusal.
        tstring address = *text;
        EXPECT_EQ(CSMTPAddressUtils::ToAsciiDomain(address), !expected.empty());
        if (!expected.empty()) {
            // HostText has a value here: an expected address is either plain ASCII or the same
            // text as the input, which has already passed the check above.
            EXPECT_EQ(address, *HostText(expected));
            EXPECT_TRUE(Entries(log).empty());
        } else {
            // A refusal must leave the address as it was, with no partly converted domain. The
            // single error quotes the whole address, not just the domain, and names IdnToAscii on
            // both platforms; only the number differs.
            EXPECT_EQ(address, *text);
            EXPECT_EQ(Entries(log),
                      (std::vector<Entry>{
                          {kError,
                           "CSMTPAddressUtils::ToAsciiDomain: Failed to convert the domain "
                           "of address ('" +
                               Utf8(*text) + "') to its ASCII form.  IdnToAscii returned (" +
                               std::to_string(error) + ")."}}));
        }
    }
}

}  // namespace
}  // namespace quor::test
