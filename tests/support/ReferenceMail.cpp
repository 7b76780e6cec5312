/*
 * Builds the expected text of the reference mail with fixed placeholders for whatever varies
 * between runs, and rewrites captured text to those same placeholders, so that a test can compare
 * the two as plain strings. Both header forms come from one helper, and the transcript embeds the
 * sent form, so a change to a header line reaches all three. A placeholder changed here must
 * change in the replacement rules at the end as well.
 */
#include "ReferenceMail.h"

#include <regex>

namespace quor::test::reference {

namespace {

// `contentType` is only the spelling of the field name; the value and the blank line that ends the
// header are added here.
std::string HeaderWith(const std::string& contentType) {
    return "From: Sender <from@example.com>\r\n"
           "To: to1@example.com,Two <to2@example.com>\r\n"
           "Cc: cc@example.com\r\n"
           "Subject: Test subject\r\n"
           "Date: <date>\r\n"
           "Message-ID: <id>\r\n"
           "X-Mailer: CSMTPConnection v1.21\r\n"
           "MIME-Version: 1.0\r\n" +
           contentType + ": multipart/mixed; boundary=\"#BOUNDARY#\"\r\n\r\n";
}

}  // namespace

std::string Header() { return HeaderWith("Content-Type"); }

std::string LoggedHeader() { return HeaderWith("Content-type"); }

std::string Transcript() {
    // The Bcc address has a RCPT line but no header line. In the body each "\n" of the message has
    // become "\r\n", and the line starting with a dot has a second one, since SMTP would otherwise
    // read a lone dot as the end of data.
    return "HELO <host>\r\n"
           "GARBAGE\r\n"
           "MAIL FROM:<from@example.com>\r\n"
           "RCPT TO:<to1@example.com>\r\n"
           "RCPT TO:<to2@example.com>\r\n"
           "RCPT TO:<cc@example.com>\r\n"
           "RCPT TO:<hidden@example.com>\r\n"
           "DATA\r\n" +
           Header() +
           "\r\n--#BOUNDARY#\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
           "Hello\r\n..dot line\r\n"  // its own line end, then the delimiter's
           "\r\n--#BOUNDARY#\r\n"
           "Content-Type: text/plain; charset=us-ascii; name=report.txt\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=report.txt\r\n\r\n"
           "YWJj\r\n"
           "\r\n\r\n--#BOUNDARY#\r\n"
           "Content-Type: application/octet-stream; name=QXT<n>.tmp\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=QXT<n>.tmp\r\n\r\n"
           "cTEKcTI=\r\n"  // the query results as written, line ends untouched
           "\r\n--#BOUNDARY#--"
           "\r\n.\r\n"
           "QUIT\r\n";
}

std::string Normalise(std::string text) {
    text = std::regex_replace(text, std::regex("HELO [^\r\n]*\r\n"), "HELO <host>\r\n");
    text = std::regex_replace(text, std::regex("Date: [^\r\n]*\r\n"), "Date: <date>\r\n");
    // An identifier without four dot-separated groups of digits and lower-case letters before the
    // "@" stays as it is, so a comparison with the placeholder then fails.
    text = std::regex_replace(
        text,
        std::regex("Message-ID: <[0-9a-z]+\\.[0-9a-z]+\\.[0-9a-z]+\\.[0-9a-z]+@[^\r\n>]+>\r\n"),
        "Message-ID: <id>\r\n");
    text = std::regex_replace(text, std::regex("QXT[0-9A-Fa-f]+\\.tmp"), "QXT<n>.tmp");
    return text;
}

}  // namespace quor::test::reference
