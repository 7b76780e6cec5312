// The message as it goes on the wire: the plain form stays byte for byte,
// and the header and body are encoded and labelled only where plain text
// would lose what the host passed. The event log's header stays as passed.
#include <gtest/gtest.h>

#include <string>

#include "MessageTestSupport.h"
#include "message/CSMTPAttachment.h"
#include "message/CSMTPMessage.h"

namespace quor::test {
namespace {

// 2026-12-22 00:37:50 UTC.
constexpr std::time_t kSomeTime = 1797899870;

// The 8-bit build's code page: UTF-8, as the Linux stand-ins have it.
unsigned Utf8CodePage() { return 65001; }

// Fills in the optional Cc, Reply-To and Message-ID lines as well. The subject has a comma,
// brackets, '=' and '%', which are plain ASCII and must not set off any encoding.
void FillPlain(CSMTPMessage& message) {
    message.From = CSMTPAddress(T("me.box"), T("Me "));
    message.To = {CSMTPAddress(T("ann.box"), tstring()), CSMTPAddress(T("bo.box"), T("Bo Li "))};
    // No space ends this name, so the header shows "Cy<cc.box>".
    message.Cc = {CSMTPAddress(T("cc.box"), T("Cy"))};
    message.ReplyTo = CSMTPAddress(T("reply.box"), tstring());
    message.Subject = T("Hello, (all) = 100%");
    // Given without angle brackets; the header adds them.
    message.MessageID = T("1.2.3.4@client.test");
    message.SetBodyText(T("Hi\n.dot\nbye"));
}

// Returns what lies between the first `from` and the next `to`, or the rest of the text if `to`
// does not follow. "To: " also occurs inside "Reply-To: ", so the result is the To line only
// because that line comes first.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t start = text.find(from);
    // The marker makes a missing line show up by name in the failed comparison.
    if (start == std::string::npos) return "<no " + from + ">";
    const size_t end = text.find(to, start + from.size());
    return text.substr(start + from.size(), end - start - from.size());
}

TEST(CSMTPMessageWireTest, APlainAsciiMessageGoesOutAsComposedByteForByte) {
    FixedClock clock(kSomeTime, 3600);
    ScratchDir dir;
    CSMTPMessage message;
    FillPlain(message);
    const std::string header = Utf8(message.FormatHeader());
    EXPECT_EQ(header,
              "From: Me <me.box>\r\nTo: ann.box,Bo Li <bo.box>\r\nCc: Cy<cc.box>\r\n"
              "Subject: Hello, (all) = 100%\r\nDate: Tue, 22 Dec 2026 01:37:50 +0100\r\n"
              "Message-ID: <1.2.3.4@client.test>\r\nX-Mailer: CSMTPConnection v1.21\r\n"
              "Reply-To: reply.box\r\n\r\n");
    EXPECT_EQ(message.FormatWireHeader(), header);
    EXPECT_EQ(message.WireBody(), "Hi\r\n.dot\r\nbye");
    EXPECT_EQ(message.BodyCharset(), "us-ascii");

    // With an attachment: the multipart lines, and the text part encoded.
    // The wire names the multipart line "Content-Type"; the composed header
    // (the event log's) keeps its "Content-type".
    CSMTPAttachment file;
    ASSERT_TRUE(file.Attach(T(dir.Write("one.txt", "1"))));
    ASSERT_EQ(message.AddAttachment(file), 1);
    message.SetBodyText(T("a=b\n--x"));
    const std::string multipart =
        "MIME-Version: 1.0\r\nContent-type: multipart/mixed; "
        "boundary=\"#BOUNDARY#\"\r\n\r\n";
    std::string composed = Utf8(message.FormatHeader());
    ASSERT_TRUE(composed.ends_with("\r\n" + multipart)) << composed;
    composed.replace(composed.size() - multipart.size() + 19, 12, "Content-Type");
    EXPECT_EQ(message.FormatWireHeader(), composed);
    EXPECT_EQ(message.WireBody(), "a=3Db\r\n=2D-x");
}

TEST(CSMTPMessageWireTest, APlainBodyIsEncodedAndLabelledOnlyWhenPlainTextWouldLoseIt) {
    FixedClock clock(kSomeTime, 0);
    ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Utf8CodePage);
    const std::string line998(998, 'x');
    const struct {
        const char* name;
        std::string subject, body;
        bool encoded;
        const char* charset;
        std::string wireBody;
    } cases[] = {
        {"ASCII", "Hi", "a=b\r\n" + line998, false, "us-ascii", "a=b\r\n" + line998},
        {"a line of 999", "Hi", line998 + "y", true, "us-ascii", std::string(75, 'x') + "=\r\n"},
        {"a dot line of 998 is 999 on the wire", "Hi", "x\n." + std::string(997, 'y'), true,
         "us-ascii", "x\r\n.y"},
        {"non-ASCII body", "Hi",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         true, "utf-8", "Gr=C3=BC=C3=9Fe"},
        {"non-ASCII subject",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "a=b", true, "us-ascii", "a=3Db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPMessage message;
        message.Subject = T(c.subject);
        message.SetBodyText(T(c.body));
        const std::string plain = Utf8(message.FormatHeader());
        const std::string wire = message.FormatWireHeader();
        const std::string mime =
            std::string("MIME-Version: 1.0\r\nContent-Type: text/plain; charset=") + c.charset +
            "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
        EXPECT_EQ(plain.ends_with(mime), c.encoded) << plain;
        EXPECT_EQ(wire.ends_with(mime), c.encoded) << wire;
        EXPECT_EQ(message.BodyCharset(), c.charset);
        EXPECT_EQ(message.WireBody().substr(0, c.wireBody.size()), c.wireBody);
    }
}

TEST(CSMTPMessageWireTest, The8BitBuildNamesItsCodePageAndThe16BitBuildWritesUtf8) {
    FixedClock clock(kSomeTime, 0);
    const struct {
        unsigned codePage;
        const char* charset;
    } cases[] = {{1252, "windows-1252"}, {932, "shift_jis"}, {437, "unknown-8bit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codePage);
        // Static so that the lambda can read it without a capture; only a lambda without captures
        // converts to the plain function pointer that the table entry takes.
        static unsigned codePage;
        // Assigned on its own because an initializer on the static would run only in the first
        // round.
        codePage = c.codePage;
        ScopedSystemCall acp(
            &sys::SystemCallTable::GetACP, +[]() -> unsigned { return codePage; });
        CSMTPMessage message;
#if QUOR_WIDE
        // The code page has no effect in this build, so each round expects the same UTF-8 output.
        message.Subject = T("caf\xC3\xA9");
        message.SetBodyText(T("caf\xC3\xA9"));
        const char* charset = "utf-8";
        // The body is quoted-printable, but the subject takes the shorter form: five bytes make 8
        // characters in Base64 and 9 as "caf=C3=A9".
        const std::string body = "caf=C3=A9", word = "=?utf-8?b?Y2Fmw6k=?=";
#else
        // The 8-bit build's bytes are in the code page already.
        message.Subject = "caf\xE9";
        message.SetBodyText("caf\xE9");
        const char* charset = c.charset;
        // Here quoted form wins for the subject: "caf=E9" is 6 characters, while Base64 would need
        // 8.
        const std::string body = "caf=E9", word = std::string("=?") + c.charset + "?q?caf=E9?=";
#endif
        EXPECT_EQ(message.BodyCharset(), charset);
        EXPECT_EQ(message.WireBody(), body);
        const std::string wire = message.FormatWireHeader();
        EXPECT_EQ(Between(wire, "Subject: ", "\r\n"), word);
        // The line end after the name rules out a longer charset name that merely starts the same.
        EXPECT_NE(wire.find(std::string("charset=") + charset + "\r\n"), std::string::npos) << wire;
    }
}

TEST(CSMTPMessageWireTest, TheWireHeaderIsEncodedWhileTheComposedOneKeepsTheHostsText) {
    FixedClock clock(kSomeTime, 0);
    ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Utf8CodePage);
    CSMTPMessage message;
    // A bare comma would separate two addresses, so the wire form quotes the name. The space that
    // ends the name moves outside the quotes.
    message.From = CSMTPAddress(T("ann@x.test"), T("Doe, John "));
    message.To = {CSMTPAddress(T("jo@x.test"), T("J\xC3\xB6rg ")),
                  CSMTPAddress(T("b@x.test"), T("Bo (x "))};
    message.Subject =
        T("Gr\xC3\xBC\xC3\x9F"
          "e");
    const std::string plain = Utf8(message.FormatHeader());
    // The composed header leaves the comma, the open bracket and the non-ASCII bytes as they were
    // passed.
    EXPECT_EQ(Between(plain, "From: ", "\r\n"), "Doe, John <ann@x.test>");
    EXPECT_EQ(Between(plain, "To: ", "\r\n"), "J\xC3\xB6rg <jo@x.test>,Bo (x <b@x.test>");
    EXPECT_EQ(Between(plain, "Subject: ", "\r\n"),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    const std::string wire = message.FormatWireHeader();
    EXPECT_EQ(Between(wire, "From: ", "\r\n"), "\"Doe, John\" <ann@x.test>");
    // The space that ends the name is not part of the encoded word; it stays as the gap before
    // '<'.
    EXPECT_EQ(Between(wire, "To: ", "\r\n"),
              "=?utf-8?b?SsO2cmc=?= <jo@x.test>,\"Bo (x\" <b@x.test>");
    EXPECT_EQ(Between(wire, "Subject: ", "\r\n"), "=?utf-8?b?R3LDvMOfZQ==?=");
}

// Each header field, from the one list of fields: its composed line, its
// wire line, and whether it makes the header need encoded words (which
// labels a plain ASCII body as MIME). A field left out of any of the three
// readers of the list shows here.
TEST(CSMTPMessageWireTest, EachHeaderFieldIsComposedWrittenAndWeighedForEncodedWords) {
    FixedClock clock(kSomeTime, 0);
    ScopedSystemCall acp(&sys::SystemCallTable::GetACP, &Utf8CodePage);
    const std::string umlaut = "J\xC3\xB6rg";
    const struct {
        const char* name;
        void (*fill)(CSMTPMessage&, const std::string&);
        const char* composed;  // with "%" for `umlaut`
        const char* wire;
        bool needsWords;
    } cases[] = {
        {"From",
         [](CSMTPMessage& m, const std::string& v) {
             m.From = CSMTPAddress(T("a@x.test"), T(v + " "));
         },
         "From: % <a@x.test>\r\n", "From: =?utf-8?b?SsO2cmc=?= <a@x.test>\r\n", true},
        {"To",
         [](CSMTPMessage& m, const std::string& v) {
             m.To = {CSMTPAddress(T("t@x.test"), T(v + " "))};
         },
         "To: % <t@x.test>\r\n", "To: =?utf-8?b?SsO2cmc=?= <t@x.test>\r\n", true},
        {"Cc",
         [](CSMTPMessage& m, const std::string& v) {
             m.Cc = {CSMTPAddress(T("c@x.test"), T(v + " "))};
         },
         "Cc: % <c@x.test>\r\n", "Cc: =?utf-8?b?SsO2cmc=?= <c@x.test>\r\n", true},
        {"Subject", [](CSMTPMessage& m, const std::string& v) { m.Subject = T(v); },
         "Subject: %\r\n", "Subject: =?utf-8?b?SsO2cmc=?=\r\n", true},
        {"Message-ID",
         [](CSMTPMessage& m, const std::string& v) { m.MessageID = T(v + "@x.test"); },
         "Message-ID: <%@x.test>\r\n", "Message-ID: <%@x.test>\r\n", false},
        {"X-Mailer", [](CSMTPMessage& m, const std::string& v) { m.XMailer = T(v); },
         "X-Mailer: %\r\n", "X-Mailer: %\r\n", false},
        {"Reply-To",
         [](CSMTPMessage& m, const std::string& v) {
             m.ReplyTo = CSMTPAddress(T("r@x.test"), T(v + " "));
         },
         "Reply-To: % <r@x.test>\r\n", "Reply-To: =?utf-8?b?SsO2cmc=?= <r@x.test>\r\n", true},
    };
    const auto with = [&umlaut](std::string text) {
        const size_t at = text.find('%');
        if (at != std::string::npos) text.replace(at, 1, umlaut);
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSMTPMessage message;
        message.From = CSMTPAddress(T("me@x.test"), tstring());
        message.To = {CSMTPAddress(T("to@x.test"), tstring())};
        message.SetBodyText(T("a=b"));
        c.fill(message, umlaut);
        const std::string composed = Utf8(message.FormatHeader());
        const std::string wire = message.FormatWireHeader();
        EXPECT_NE(("\r\n" + composed).find("\r\n" + with(c.composed)), std::string::npos)
            << composed;
        EXPECT_NE(wire.find(with(c.wire)), std::string::npos) << wire;
        EXPECT_EQ(wire.find("MIME-Version: 1.0\r\n") != std::string::npos, c.needsWords) << wire;
        EXPECT_EQ(message.WireBody(), c.needsWords ? "a=3Db" : "a=b");
    }
    // The Date line, the one field the host does not fill.
    CSMTPMessage message;
    EXPECT_NE(Utf8(message.FormatHeader()).find("\r\nDate: Tue, 22 Dec 2026 00:37:50 +0000\r\n"),
              std::string::npos);
    EXPECT_NE(message.FormatWireHeader().find("\r\nDate: Tue, 22 Dec 2026 00:37:50 +0000\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quor::test
