// One reference mail and the exact bytes a client must send for it, shared by
// the in-process and the end-to-end tests of the send-mail call.
//
// The call: From "Sender <from@example.com>", To
// "to1@example.com;Two <to2@example.com>", Cc "cc@example.com", Bcc
// "hidden@example.com", subject "Test subject", message "Hello\n.dot line\n",
// an attachment named report.txt holding "abc", and the query results
// "q1\nq2" attached as a file.
#pragma once

#include <string>

namespace quor::test::reference {

inline constexpr const char* kFrom = "Sender <from@example.com>";
inline constexpr const char* kTo = "to1@example.com;Two <to2@example.com>";
inline constexpr const char* kCc = "cc@example.com";
inline constexpr const char* kBcc = "hidden@example.com";
inline constexpr const char* kSubject = "Test subject";
inline constexpr const char* kMessage = "Hello\n.dot line\n";
inline constexpr const char* kAttachmentName = "report.txt";
inline constexpr const char* kAttachmentBytes = "abc";
inline constexpr const char* kQueryResults = "q1\nq2";

// The header as sent (after Normalise).
std::string Header();
// The header as the success entry shows it, as composed: the same lines, but
// the multipart line is named "Content-type".
std::string LoggedHeader();
// Everything the client sends on the connection, HELO to QUIT (after Normalise).
std::string Transcript();

// Replaces what changes from run to run: the HELO host name, the Date line,
// the Message-ID line (when it has the identifier's form) and the name of the
// query-results file.
std::string Normalise(std::string text);

}  // namespace quor::test::reference
