/*
 * Sends one mail described by plain text arguments and reports failures as event-log entries and a
 * result code. Run first builds the whole message (sender, recipients, subject, body, attachments)
 * and connects only when that has succeeded. Query results either join the body or pass through a
 * temporary file that CQueryResultsFile writes, attaches and deletes; that file stays in place
 * until the send attempt is over. Warnings do not stop the sequence, but a short write of the
 * results still decides the code returned after a successful send.
 */
#include "entry/CSendMailSequence.h"

#include <string>
#include <utility>

#include "diag/CEventLogReporter.h"
#include "message/CSMTPAddress.h"
#include "message/CSMTPAddressUtils.h"
#include "message/CSMTPAttachment.h"
#include "message/CSMTPMessage.h"
#include "platform/SystemCalls.h"
#include "quor_smtp.h"
#include "smtp/CSMTPConnection.h"
#include "text/TextConversion.h"

namespace quor {
namespace {

constexpr int kDefaultPort = 25;
// Size of both path buffers in Write, terminating 0 included. GetTempPath's answer is checked
// against it: 260 is accepted, 261 or more is refused.
constexpr sys::Dword kPathBufferLength = 261;

// "host:port" with a decimal port from 1 to 65535 names the port; any other
// text is a host on port 25.
void SplitServer(const tstring& server, tstring& host, int& port) {
    // The defaults are set first, so each early return below leaves the whole text as the host, on
    // port 25.
    host = server;
    port = kDefaultPort;
    const size_t colon = server.rfind(QT(':'));
    // The last colon counts. With nothing before or after it, or more than five characters after
    // it, no port is named. The limit of five also keeps value at 99999 or less, so the int cannot
    // overflow.
    if (colon == tstring::npos || colon == 0 || colon + 1 == server.size() ||
        server.size() - colon - 1 > 5) {
        return;
    }
    int value = 0;
    for (size_t i = colon + 1; i < server.size(); ++i) {
        const tchar c = server[i];
        if (c < QT('0') || c > QT('9')) return;
        value = value * 10 + static_cast<int>(c - QT('0'));
    }
    // "mail:587" gives host "mail" and port 587; "mail:70000" passes the digit loop but ends here,
    // so the whole text stays the host on port 25.
    if (value < 1 || value > 65535) return;
    host = server.substr(0, colon);
    port = value;
}

// An open file handle, closed at the latest when the owner goes (an
// exception on the way must not leave it open: an open file cannot be
// deleted on Windows).
class COpenFile {
public:
    explicit COpenFile(sys::Handle handle) : handle_(handle) {}
    ~COpenFile() { Close(); }
    COpenFile(const COpenFile&) = delete;
    COpenFile& operator=(const COpenFile&) = delete;

    bool IsOpen() const { return handle_ != sys::kInvalidHandle; }
    sys::Handle Get() const { return handle_; }
    // CloseHandle's result; true when nothing was open.
    bool Close() {
        if (!IsOpen()) return true;
        // The member is cleared before the call, so a handle whose CloseHandle failed is not
        // closed again by the destructor.
        const sys::Handle handle = std::exchange(handle_, sys::kInvalidHandle);
        return sys::SystemCalls().CloseHandle(handle);
    }

private:
    sys::Handle handle_;
};

// The query-results temporary file: exists from its creation until the
// sequence ends; deleted on every way out once it has been created.
class CQueryResultsFile {
public:
    CQueryResultsFile() = default;
    ~CQueryResultsFile() { Delete(); }
    CQueryResultsFile(const CQueryResultsFile&) = delete;
    CQueryResultsFile& operator=(const CQueryResultsFile&) = delete;

    // Creates the file and writes `text` into it. Returns 0, or -8 after
    // writing the entry of the step that failed. `shortWrite` is set when
    // fewer bytes were written than the text holds (the entry is written and
    // the file is still attached).
    int32_t Write(const tchar* text, bool& shortWrite);

    // Adds the written file to the message as an attachment: 0 or -8.
    int32_t AttachTo(CSMTPMessage& message);

    // Deletes the file if it exists; a failed delete writes the warning.
    void Delete();

    bool Exists() const { return exists_; }
    const tstring& Name() const { return name_; }

private:
    // Keeps its value after Delete, because the failure entries written afterwards still show the
    // name.
    tstring name_;
    bool exists_ = false;
};

// Works in steps: directory, unique name, open, write, close. Once the name exists, a failing step
// reads GetLastError first, then deletes the file, then reports, because the deletion makes a
// system call of its own that can replace the error code. `text` must not be null; Run calls this
// only for results that are present.
int32_t CQueryResultsFile::Write(const tchar* text, bool& shortWrite) {
    auto& sys = sys::SystemCalls();
    shortWrite = false;

    tchar directory[kPathBufferLength] = {};
    const sys::Dword directoryLength = sys.GetTempPath(kPathBufferLength, directory);
    if (directoryLength == 0 || directoryLength >= kPathBufferLength) {
        // A length of the buffer or more is the size the path would need: the
        // buffer holds no directory then.
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to find temp file directory.  GetTempPath returned (%d)."),
                         static_cast<int>(sys.GetLastError()));
        return QUOR_SMTP_E_TEMP_FILE;
    }

    tchar name[kPathBufferLength] = {};
    // With 0 as its third argument GetTempFileName also creates the empty file, which is why
    // exists_ is set below, before CreateFile is tried.
    if (sys.GetTempFileName(directory, QT("QXT"), 0, name) == 0) {
        ReportToEventLog(
            kSeverityError, QUOR_SMTP_E_TEMP_FILE,
            QT("Failed to generate unique temp file name.  GetTempFileName returned (%d)."),
            static_cast<int>(sys.GetLastError()));
        return QUOR_SMTP_E_TEMP_FILE;
    }
    name_ = name;
    exists_ = true;

    // The file already exists by now, so the open must accept an existing one, as kCreateAlways
    // does. Share mode 0 refuses other opens until the handle is closed.
    COpenFile file(sys.CreateFile(name, sys::kGenericWrite, 0, nullptr, sys::kCreateAlways,
                                  sys::kFileAttributeNormal, nullptr));
    if (!file.IsOpen()) {
        const auto error = static_cast<int>(sys.GetLastError());
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to create temp file ('%s').  CreateFile returned (%d)."),
                         name_.c_str(), error);
        return QUOR_SMTP_E_TEMP_FILE;
    }

#if QUOR_WIDE
    const std::string bytes = WideToAnsi(text);
#else
    const std::string_view bytes(text);
#endif
    // Counts the bytes to be written, which in the wide build can differ from the number of
    // characters in `text`.
    const auto count = static_cast<sys::Dword>(bytes.size());
    sys::Dword written = 0;
    if (!sys.WriteFile(file.Get(), bytes.data(), count, &written, nullptr)) {
        const auto error = static_cast<int>(sys.GetLastError());
        // Has to come before Delete, which would otherwise meet a file that is still open.
        file.Close();
        Delete();
        ReportToEventLog(
            kSeverityError, QUOR_SMTP_E_TEMP_FILE,
            QT("Failed to write query results to temp file ('%s').  WriteFile returned (%d)."),
            name_.c_str(), error);
        return QUOR_SMTP_E_TEMP_FILE;
    }
    // This does not make Write fail: with 500 bytes to write and 480 written, it warns, sets
    // shortWrite and still returns 0.
    if (written != count) {
        shortWrite = true;
        ReportToEventLog(kSeverityWarning, QUOR_SMTP_E_TEMP_FILE,
                         QT("Mismatch between size of query results (%d bytes) and bytes "
                            "written (%d bytes) to temp file ('%s')."),
                         static_cast<int>(count), static_cast<int>(written), name_.c_str());
    }
    // Closed here and not left to the destructor, so that a failing close is noticed and the file
    // is no longer held when AttachTo uses its name.
    if (!file.Close()) {
        const auto error = static_cast<int>(sys.GetLastError());
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to close temp file ('%s').  CloseHandle returned (%d)."),
                         name_.c_str(), error);
        return QUOR_SMTP_E_TEMP_FILE;
    }
    return 0;
}

// Relies on name_ from a Write that returned 0. Both failures delete the file before reporting, so
// a delete warning comes ahead of the error entry.
int32_t CQueryResultsFile::AttachTo(CSMTPMessage& message) {
    CSMTPAttachment attachment;
    if (!attachment.Attach(name_)) {
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to initialize query results temp file ('%s') as attachment."),
                         name_.c_str());
        return QUOR_SMTP_E_TEMP_FILE;
    }
    if (message.AddAttachment(attachment) == -1) {
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to add query results temp file ('%s') attachment to message."),
                         name_.c_str());
        return QUOR_SMTP_E_TEMP_FILE;
    }
    return 0;
}

void CQueryResultsFile::Delete() {
    if (!exists_) return;
    // Cleared before the attempt: a failed delete gives one warning, and the destructor does not
    // try again.
    exists_ = false;
    auto& sys = sys::SystemCalls();
    if (!sys.DeleteFile(name_.c_str())) {
        ReportToEventLog(kSeverityWarning, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to delete temp file ('%s').  DeleteFile returned (%d)."),
                         name_.c_str(), static_cast<int>(sys.GetLastError()));
    }
}

}  // namespace

// Returns 0 or a code for what went wrong. `server` must not be null, since SplitServer takes it
// as a string. Null cc, bcc, subject, message, queryResults or attachment leaves that part out.
int32_t CSendMailSequence::Run(const tchar* server, const tchar* from, const tchar* to,
                               const tchar* subject, const tchar* message,
                               const tchar* queryResults, const tchar* attachment,
                               const tchar* cc, const tchar* bcc, bool attachQueryResults,
                               bool logSuccess) {
    CSMTPMessage mail;
    CSMTPAddress sender;

    if (!CSMTPAddressUtils::ParseAddress(from, sender)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SENDER_OR_TO,
                         QT("Failed to parse From address parameter ('%s')."), from);
        return QUOR_SMTP_E_SENDER_OR_TO;
    }
    // A successful parse alone is not enough. This entry shows the sender as FormatDisplay gives
    // it, where the one above shows the raw parameter.
    if (sender.EmailAddress.empty()) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SENDER_OR_TO,
                         QT("Failed to add From address to message ('%s')."),
                         sender.FormatDisplay().c_str());
        return QUOR_SMTP_E_SENDER_OR_TO;
    }
    mail.From = sender;

    if (mail.ParseToRecipients(to) < 1) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SENDER_OR_TO,
                         QT("Failed to add at least one recipient to message ('%s')."), to);
        return QUOR_SMTP_E_SENDER_OR_TO;
    }
    // Only null skips the copy recipients; a list that is given must yield at least one, or the
    // call ends before any connection is made. The same holds for bcc.
    if (cc && mail.ParseCcRecipients(cc) < 1) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_CC,
                         QT("Failed to add at least one copy recipient to message ('%s')."), cc);
        return QUOR_SMTP_E_CC;
    }
    if (bcc && mail.ParseBccRecipients(bcc) < 1) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_BCC,
                         QT("Failed to add at least one blind copy recipient to message ('%s')."),
                         bcc);
        return QUOR_SMTP_E_BCC;
    }
    if (subject) mail.Subject = subject;
    if (message) mail.SetBodyText(message);

    if (attachment) {
        CSMTPAttachment file;
        if (!file.Attach(attachment)) {
            ReportToEventLog(kSeverityError, QUOR_SMTP_E_ATTACHMENT,
                             QT("Failed to initialize attachment ('%s')."), attachment);
            return QUOR_SMTP_E_ATTACHMENT;
        }
        if (mail.AddAttachment(file) == -1) {
            ReportToEventLog(kSeverityError, QUOR_SMTP_E_ATTACHMENT,
                             QT("Failed to add attachment to message ('%s')."), attachment);
            return QUOR_SMTP_E_ATTACHMENT;
        }
    }

    // Owns the temporary file: every return below deletes it.
    CQueryResultsFile queryFile;
    // Remembers a short write, which must not stop the mail but must still reach the caller.
    int32_t pending = 0;
    if (queryResults) {
        if (!attachQueryResults) {
            // Comes after SetBodyText, so the results are added to a body that already holds the
            // message.
            mail.AppendBodyText(queryResults);
        } else {
            bool shortWrite = false;
            int32_t result = queryFile.Write(queryResults, shortWrite);
            if (result == 0) result = queryFile.AttachTo(mail);
            if (result != 0) return result;
            if (shortWrite) pending = QUOR_SMTP_E_TEMP_FILE;
        }
    }

    tstring host;
    int port = kDefaultPort;
    SplitServer(server, host, port);

    CSMTPConnection connection;
    if (!connection.Connect(host.c_str(), port)) {
        queryFile.Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_CONNECT,
                         QT("Failed to connect to SMTP Server ('%s')."), server);
        return QUOR_SMTP_E_CONNECT;
    }

    // Starts from the short-write code, so a sent mail with incomplete results returns
    // QUOR_SMTP_E_TEMP_FILE. A failed send replaces it with QUOR_SMTP_E_SEND.
    int32_t result = pending;
    if (!connection.MessageSend(mail)) {
        result = QUOR_SMTP_E_SEND;
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_SEND,
                         QT("Failed to send message via SMTP Server ('%s')."), server);
    }
    // Also reached after a failed send. A failed disconnect is only a warning and leaves result as
    // it is.
    if (!connection.Disconnect()) {
        ReportToEventLog(kSeverityWarning, QUOR_SMTP_EVENT_DISCONNECT_WARNING,
                         QT("Failed to disconnect from SMTP Server ('%s')."), server);
    }
    queryFile.Delete();

    // A short write leaves result non-zero, so no success entry appears even though the mail was
    // sent. A long header is cut to the entry buffer of ReportToEventLog.
    if (result == 0 && logSuccess) {
        const tstring header = mail.FormatHeader();
        ReportToEventLog(kSeveritySuccess, 0,
                         QT("QUOR_SendMail: Successfully sent message.\r\nMessage Header:\r\n%s"),
                         header.c_str());
    }
    return result;
}

}  // namespace quor
