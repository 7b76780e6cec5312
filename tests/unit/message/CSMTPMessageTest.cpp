#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "MessageTestSupport.h"
#include "message/CSMTPAttachment.h"
#include "message/CSMTPMessage.h"

namespace quor::test {
namespace {

// Each case: SetBodyText with the first piece, AppendBodyText with the rest.
struct BodyCase {
    // Must hold at least one piece, since the test reads pieces[0] unconditionally.
    std::vector<std::string> pieces;
    std::string body;
};

TEST(CSMTPMessageTest, BodyTextGetsCrLfLineEndsAndKeepsItsDots) {
    const std::vector<BodyCase> cases = {
        {{""}, ""},
        {{"plain"}, "plain"},
        {{"a\n.b"}, "a\r\n.b"},
        {{"a\r\n.\r\nb"}, "a\r\n.\r\nb"},
        {{"a\n..b"}, "a\r\n..b"},
        {{".a"}, ".a"},
        {{"..a"}, "..a"},
        {{"a.b\nc"}, "a.b\r\nc"},
        {{"a\rb\nc\r\nd"}, "a\r\nb\r\nc\r\nd"},
        {{"a\r\r\n\n\rb"}, "a\r\n\r\n\r\n\r\nb"},
        {{"a\r.b"}, "a\r\n.b"},  // a lone CR ends a line too
        // Smuggling attempts: the dot lines stay for the data phase to double.
        {{".\r\nMAIL FROM:<x>"}, ".\r\nMAIL FROM:<x>"},
        {{"a\n.\nMAIL FROM:<x>"}, "a\r\n.\r\nMAIL FROM:<x>"},
        {{"a\r.\rMAIL FROM:<x>"}, "a\r\n.\r\nMAIL FROM:<x>"},
        {{"a\r\n.\nb"}, "a\r\n.\r\nb"},
        // Appending.
        {{"x\n", "y"}, "x\r\ny"},
        {{"x\n", ".y"}, "x\r\n.y"},
        {{"x", ".y"}, "x.y"},
        {{"", ".y"}, ".y"},
        {{"x\n", ""}, "x\r\n"},
        {{"x\r", "\ny"}, "x\r\ny"},  // one line end across the join
        {{"x\r", "\n.y"}, "x\r\n.y"},
        {{"x\r", "\n", "\n"}, "x\r\n\r\n"},
        {{"x\r\n", "\ny"}, "x\r\n\r\ny"},  // two line ends
        {{"x\r", "y"}, "x\r\ny"},
        {{"a\n.", ".\n."}, "a\r\n..\r\n."},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& p : c.pieces) trace += "[" + p + "]";
        SCOPED_TRACE(trace);
        CSMTPMessage message;
        message.SetBodyText(T(c.pieces[0]));
        for (size_t i = 1; i < c.pieces.size(); ++i) message.AppendBodyText(T(c.pieces[i]));
        EXPECT_EQ(Utf8(message.Body), c.body);
    }
}

TEST(CSMTPMessageTest, BodyTextSetReplacesAndEmptySetClears) {
    CSMTPMessage message;
    message.SetBodyText(T("first"));
    message.SetBodyText(T("second"));
    EXPECT_EQ(Utf8(message.Body), "second");
    // Appending an empty text changes nothing, unlike setting one, which clears the body.
    message.AppendBodyText(tstring());
    EXPECT_EQ(Utf8(message.Body), "second");
    message.SetBodyText(tstring());
    EXPECT_EQ(Utf8(message.Body), "");
    // A lone CR that ended an earlier body does not swallow a new body's LF.
    message.SetBodyText(T("x\r"));
    message.SetBodyText(T("y"));
    message.AppendBodyText(T("\nz"));
    // Had the LF been swallowed, the result would be "yz".
    EXPECT_EQ(Utf8(message.Body), "y\r\nz");
}

// The body form of a text: CR LF, CR or LF -> CR LF; dots stay.
std::string Reference(const std::string& text) {
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            lines += '\n';
        } else {
            lines += text[i];
        }
    }
    std::string wire;
    for (char c : lines) {
        if (c == '\n')
            wire += "\r\n";
        else
            wire += c;
    }
    return wire;
}

TEST(CSMTPMessageTest, BodyTextAnySplitIntoPiecesGivesTheWireFormOfTheWhole) {
    // The fixed seed gives the same texts on every run, so a failing round can be repeated.
    std::mt19937 random(20260122);
    // With so few characters, dots, CRs and LFs often land next to each other and on the joins
    // between pieces.
    const char alphabet[] = {'a', '.', '\r', '\n', 'M'};
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 23, so the empty text is covered too.
        const size_t length = random() % 24;
        for (size_t i = 0; i < length; ++i) text += alphabet[random() % sizeof alphabet];
        const std::string expected = Reference(text);

        CSMTPMessage whole;
        whole.SetBodyText(T(text));
        ASSERT_EQ(Utf8(whole.Body), expected) << "text '" << text << "'";

        CSMTPMessage pieces;
        // Ranges from 0 to the full size, so the first piece may be empty or the whole text.
        size_t at = random() % (text.size() + 1);
        pieces.SetBodyText(T(text.substr(0, at)));
        while (at < text.size()) {
            // Takes at least one character and never passes the end, so the loop finishes. With 10
            // characters and at = 4, random() % 6 gives 0 to 5 and next is 5 to 10.
            const size_t next = at + 1 + random() % (text.size() - at);
            pieces.AppendBodyText(T(text.substr(at, next - at)));
            at = next;
        }
        ASSERT_EQ(Utf8(pieces.Body), expected) << "text '" << text << "'";
    }
}

TEST(CSMTPMessageTest, BodyTextLargeBodyKeepsEveryLine) {
    std::string line(98, 'x');
    std::string text;
    // Every seventh line, starting with the first, begins with a dot. The text ends in a line
    // feed, so the appended copy starts a line and its first dot must be doubled as well.
    for (int i = 0; i < 50000; ++i) text += (i % 7 == 0 ? "." : "") + line + "\n";
    CSMTPMessage message;
    message.SetBodyText(T(text));
    message.AppendBodyText(T(text));
    EXPECT_EQ(Utf8(message.Body), Reference(text + text));
}

// ---------------------------------------------------------------------------
// FormatHeader

// 2026-12-22 00:37:50 UTC.
constexpr std::time_t kSomeTime = 1797899870;
// kSomeTime seen one hour east of UTC, so it only matches under FixedClock(kSomeTime, 3600).
constexpr const char* kSomeDate = "Date: Tue, 22 Dec 2026 01:37:50 +0100\r\n";
// The lines of a message with no addresses and no subject, at kSomeDate.
const std::string kEmptyLines = std::string("From: \r\nTo: \r\nSubject: \r\n") + kSomeDate +
                                "X-Mailer: CSMTPConnection v1.21\r\n";

// From, To and Subject are written even when empty, whereas Cc, Reply-To and the MIME lines are
// left out until there is something to put in them.
TEST(CSMTPMessageTest, FormatHeaderFreshMessageHasFiveLinesAndTheEmptyLine) {
    FixedClock clock(kSomeTime, 3600);
    CSMTPMessage message;
    EXPECT_EQ(Utf8(message.FormatHeader()), kEmptyLines + "\r\n");
}

TEST(CSMTPMessageTest, FormatHeaderAddressLinesInOrderAndNoBcc) {
    FixedClock clock(kSomeTime, 3600);
    EventLogCapture log;
    CSMTPMessage message;
    // The space before '<' in the output is the one at the end of the name; the formatter adds
    // none of its own.
    message.From = CSMTPAddress(T("me.box"), T("Me "));
    EXPECT_EQ(message.ParseToRecipients(T("ann.box;Bo Li <bo.box>")), 2);
    // A second parse adds to the list, and the result counts only this call's recipients: 2, not
    // 4. "Cy <>" is counted although it has no address, and it leaves the empty place in
    // "<bo.box>,,dee.box".
    EXPECT_EQ(message.ParseToRecipients(T("Cy <>;dee.box")), 2);
    EXPECT_EQ(message.ParseCcRecipients(T("cc1.box;Cc Two <cc2.box>")), 2);
    EXPECT_EQ(message.ParseBccRecipients(T("hidden.box;Secret <secret.box>")), 2);
    message.Subject = T("Hello");
    EXPECT_EQ(Utf8(message.FormatHeader()), std::string("From: Me <me.box>\r\n"
                                                        "To: ann.box,Bo Li <bo.box>,,dee.box\r\n"
                                                        "Cc: cc1.box,Cc Two <cc2.box>\r\n"
                                                        "Subject: Hello\r\n") +
                                                kSomeDate +
                                                "X-Mailer: CSMTPConnection v1.21\r\n\r\n");
    // The Bcc recipients stay in the message; only the header omits them.
    EXPECT_EQ(message.Bcc.size(), 2u);
    EXPECT_TRUE(Entries(log).empty());
}

TEST(CSMTPMessageTest, FormatHeaderRecipientParsersHandBackTheParserResult) {
    EventLogCapture log;
    CSMTPMessage message;
    // The three results differ in meaning: -1 for an empty text, 0 for separators with nothing
    // between them, otherwise the number of recipients found.
    EXPECT_EQ(message.ParseToRecipients(tstring()), -1);
    EXPECT_EQ(message.ParseCcRecipients(T(";;")), 0);
    EXPECT_EQ(message.ParseBccRecipients(T("a;b;c")), 3);
    EXPECT_EQ(Entries(log).size(), 3u);  // the parser's own entries
    EXPECT_TRUE(message.To.empty());
    EXPECT_TRUE(message.Cc.empty());
}

TEST(CSMTPMessageTest, FormatHeaderReplyToOnlyWithAnAddress) {
    FixedClock clock(kSomeTime, 3600);
    CSMTPMessage message;
    // The address alone decides whether the line appears; a name without one gives no Reply-To.
    // The line comes after X-Mailer.
    message.ReplyTo.FriendlyName = T("Name Only ");
    EXPECT_EQ(Utf8(message.FormatHeader()).find("Reply-To"), std::string::npos);
    message.ReplyTo.EmailAddress = T("reply.box");
    EXPECT_EQ(Utf8(message.FormatHeader()),
              kEmptyLines + "Reply-To: Name Only <reply.box>\r\n\r\n");
}

TEST(CSMTPMessageTest, FormatHeaderMimeLinesWithAttachments) {
    FixedClock clock(kSomeTime, 3600);
    ScratchDir dir;
    EventLogCapture log;
    CSMTPMessage message;
    message.ReplyTo.EmailAddress = T("reply.box");

    // Never attached to a file, so it has no file name. The refusal must be logged and must not
    // turn the message into a multipart one.
    CSMTPAttachment refused;
    EXPECT_EQ(message.AddAttachment(refused), -1);
    EXPECT_EQ(Entries(log),
              (std::vector<Entry>{
                  {kError, "CSMTPMessage::AddAttachment: Attachment file name is empty."}}));
    EXPECT_EQ(Utf8(message.FormatHeader()).find("MIME"), std::string::npos);

    // The MIME lines depend on there being an attachment, not on how many, so the same header is
    // expected after the first and the second.
    const std::string common = kEmptyLines +
                               "Reply-To: reply.box\r\n"
                               "MIME-Version: 1.0\r\n"
                               "Content-type: multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n";
    CSMTPAttachment first;
    ASSERT_TRUE(first.Attach(T(dir.Write("one.txt", "1"))));
    // The result is the number of attachments now held.
    EXPECT_EQ(message.AddAttachment(first), 1);
    EXPECT_EQ(Utf8(message.FormatHeader()), common);

    CSMTPAttachment second;
    ASSERT_TRUE(second.Attach(T(dir.Write("two.bin", "22"))));
    EXPECT_EQ(message.AddAttachment(second), 2);
    EXPECT_EQ(Utf8(message.FormatHeader()), common);
    ASSERT_EQ(message.Attachments.size(), 2u);
    EXPECT_EQ(Utf8(message.Attachments[0].Title), "one.txt");
    EXPECT_EQ(Utf8(message.Attachments[1].Title), "two.bin");
}

// Each run of CRs and LFs in a value becomes one space: the "\r\n\r\n" before "body" gives a
// single space, and so does the lone CR in XMailer. Kept as they are, they would let "Bcc:
// victim.box" begin a header line of its own.
TEST(CSMTPMessageTest, FormatHeaderLineBreaksInValuesCannotStartAHeaderLine) {
    FixedClock clock(kSomeTime, 3600);
    CSMTPMessage message;
    message.Subject = T("Hi\r\nBcc: victim.box\r\n\r\nbody");
    // The LF at the end of the name becomes the space before '<'.
    message.From = CSMTPAddress(T("me.box"), T("Me\r\nBcc: x.box\n"));
    message.To.push_back(CSMTPAddress(T("to.box\r\nX-Evil: 1"), tstring()));
    message.XMailer = T("mailer\rX-Evil: 2");
    const std::string header = Utf8(message.FormatHeader());
    EXPECT_EQ(header, std::string("From: Me Bcc: x.box <me.box>\r\n"
                                  "To: to.box X-Evil: 1\r\n"
                                  "Subject: Hi Bcc: victim.box body\r\n") +
                          kSomeDate + "X-Mailer: mailer X-Evil: 2\r\n\r\n");
}

TEST(CSMTPMessageTest, FormatHeaderDateLineForAnyZone) {
    struct Case {
        std::time_t now;
        // Seconds east of UTC; -19800 is 5 hours 30 minutes west and prints as -0530.
        int64_t offset;
        bool localFails;
        std::string line;
    };
    // The offsets also move the date: ten hours back from 00:37:50 on 22 December is 14:37:50 on
    // the 21st, and 5:45 on from 23:30 on 31 December 1999 is 05:15 on 1 January 2000.
    const std::vector<Case> cases = {
        {kSomeTime, 3600, false, "Date: Tue, 22 Dec 2026 01:37:50 +0100"},
        {kSomeTime, -36000, false, "Date: Mon, 21 Dec 2026 14:37:50 -1000"},
        {1709251199, -19800, false, "Date: Thu, 29 Feb 2024 18:29:59 -0530"},
        {946683000, 20700, false, "Date: Sat, 01 Jan 2000 05:15:00 +0545"},
        {1709251199, 0, true, "Date: Thu, 29 Feb 2024 23:59:59 +0000"},  // no local time: UTC
    };
    for (const auto& c : cases) {
        FixedClock clock(c.now, c.offset, c.localFails);
        const std::string header = Utf8(CSMTPMessage().FormatHeader());
        // The line breaks on both sides make the match cover the whole line, so extra text after
        // the zone would fail.
        EXPECT_NE(header.find("\r\n" + c.line + "\r\n"), std::string::npos) << header;
    }
}

// Runs on the real clock, so the printed date is worked back to a UTC time and compared with
// readings taken before and after.
TEST(CSMTPMessageTest, FormatHeaderDateLineIsTheCurrentTime) {
    const std::time_t before = std::time(nullptr);
    const std::string header = Utf8(CSMTPMessage().FormatHeader());
    const std::regex pattern(
        "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\\d\\d) "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\\d{4}) (\\d\\d):(\\d\\d):(\\d\\d) "
        "([+-])(\\d\\d)(\\d\\d)\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(header, m, pattern)) << header;
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string days = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
    // Each name takes three letters: "Mar" is found at 6, and 6 / 3 + 1 is 3.
    const auto month = static_cast<unsigned>(months.find(m[3].str()) / 3 + 1);
    const int64_t day =
        DaysFromCivil(std::stoi(m[4]), month, static_cast<unsigned>(std::stoi(m[2])));
    // Day 0 is a Thursday, so the remainder by 7 picks the name. 22 December 2026 is day 20809,
    // remainder 5, which is "Tue". The day is the local one, as is the printed weekday.
    EXPECT_EQ(days.substr(static_cast<size_t>(day % 7) * 3, 3), m[1].str());
    // The sign covers the minutes as well as the hours: -0530 is -(5 * 3600 + 30 * 60).
    const int64_t offset =
        (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 3600 + std::stoi(m[10]) * 60);
    // The printed time is local, so the offset is subtracted to get back to UTC.
    const int64_t when =
        day * 86400 + std::stoi(m[5]) * 3600 + std::stoi(m[6]) * 60 + std::stoi(m[7]) - offset;
    EXPECT_GE(when, static_cast<int64_t>(before) - 2);
    EXPECT_LE(when, static_cast<int64_t>(std::time(nullptr)) + 2);
}

}  // namespace
}  // namespace quor::test
