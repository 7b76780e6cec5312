/*
 * Carries query results from memory into a mail by way of a temporary file. Write creates and
 * fills the file, AttachTo hands its name to an attachment of the message, and Delete removes it;
 * the calls belong in that order. name_ and exists_ link them: exists_ says whether there is still
 * a file to delete, and name_ outlives the deletion for use in entries. Failures after creation
 * delete the file at once, before their own entry is written.
 */
#include "entry/QueryResultsFile.h"

#include <string>
#include <utility>

#include "diag/CEventLogReporter.h"
#include "message/CSMTPAttachment.h"
#include "platform/SystemCalls.h"
#include "platform/TextConversion.h"
#include "quor_smtp.h"

namespace quor {
namespace {

// The additional unit leaves room for the terminating 0 after a path of kMaxPath units.
constexpr sys::Dword kPathBufferLength = sys::kMaxPath + 1;

// An open file handle, closed at the latest when the owner goes (an
// exception on the way must not leave it open: an open file cannot be
// deleted on Windows).
class OpenedFile {
public:
    explicit OpenedFile(sys::Handle handle) : handle_(handle) {}
    ~OpenedFile() { Close(); }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    bool IsOpen() const { return handle_ != sys::kInvalidHandle; }
    sys::Handle Get() const { return handle_; }
    // CloseHandle's result; true when nothing was open.
    bool Close() {
        if (!IsOpen()) return true;
        // Emptying handle_ first makes a second Close return true without a system call, even when
        // this CloseHandle fails.
        const sys::Handle handle = std::exchange(handle_, sys::kInvalidHandle);
        return sys::SystemCalls().CloseHandle(handle);
    }

private:
    sys::Handle handle_;
};

}  // namespace

// `text` has to be a real text, not null. A return of 0 means the file is written and closed,
// though perhaps short, so the caller must look at `shortWrite` as well.
int32_t QueryResultsFile::Write(const tchar* text, bool& shortWrite) {
    shortWrite = false;

    tchar directory[kPathBufferLength] = {};
    const sys::Dword directoryLength = sys::SystemCalls().GetTempPath(kPathBufferLength, directory);
    if (directoryLength == 0 || directoryLength >= kPathBufferLength) {
        // A length of the buffer or more is the size the path would need: the
        // buffer holds no directory then.
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to find temp file directory.  GetTempPath returned (%d)."),
                         static_cast<int>(sys::SystemCalls().GetLastError()));
        return QUOR_SMTP_E_TEMP_FILE;
    }

    tchar name[kPathBufferLength] = {};
    // Passing 0 as the third argument makes the system pick an unused name and create an empty
    // file under it. From here on there is something to clean up.
    if (sys::SystemCalls().GetTempFileName(directory, QT("QXT"), 0, name) == 0) {
        ReportToEventLog(
            kSeverityError, QUOR_SMTP_E_TEMP_FILE,
            QT("Failed to generate unique temp file name.  GetTempFileName returned (%d)."),
            static_cast<int>(sys::SystemCalls().GetLastError()));
        return QUOR_SMTP_E_TEMP_FILE;
    }
    name_ = name;
    exists_ = true;

    // kCreateAlways is needed because the empty file is already there; an open that insists on a
    // new file would fail.
    OpenedFile file(sys::SystemCalls().CreateFile(name, sys::kGenericWrite, 0, nullptr,
                                                  sys::kCreateAlways, sys::kFileAttributeNormal,
                                                  nullptr));
    if (!file.IsOpen()) {
        // Saved before Delete, whose own system call could overwrite the error code that the entry
        // is to show.
        const auto error = static_cast<int>(sys::SystemCalls().GetLastError());
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to create temp file ('%s').  CreateFile returned (%d)."),
                         name_.c_str(), error);
        return QUOR_SMTP_E_TEMP_FILE;
    }

    // The file holds the text in the ANSI code page, as the system keeps text.
    const std::string bytes = ToSystem(text);
    const auto count = static_cast<sys::Dword>(bytes.size());
    sys::Dword written = 0;
    if (!sys::SystemCalls().WriteFile(file.Get(), bytes.data(), count, &written, nullptr)) {
        const auto error = static_cast<int>(sys::SystemCalls().GetLastError());
        // The handle goes first, because the deletion would fail while it is open; the error code
        // was taken before either call.
        file.Close();
        Delete();
        ReportToEventLog(
            kSeverityError, QUOR_SMTP_E_TEMP_FILE,
            QT("Failed to write query results to temp file ('%s').  WriteFile returned (%d)."),
            name_.c_str(), error);
        return QUOR_SMTP_E_TEMP_FILE;
    }
    // A success with a remark: if 300 bytes were due and 200 were written, the warning shows both
    // numbers, shortWrite becomes true and the function goes on to close the file and return 0.
    if (written != count) {
        shortWrite = true;
        ReportToEventLog(kSeverityWarning, QUOR_SMTP_E_TEMP_FILE,
                         QT("Mismatch between size of query results (%d bytes) and bytes "
                            "written (%d bytes) to temp file ('%s')."),
                         static_cast<int>(count), static_cast<int>(written), name_.c_str());
    }
    // An explicit close lets its result be checked; the destructor would discard it. Delete can
    // follow directly, as the handle is given up even on failure.
    if (!file.Close()) {
        const auto error = static_cast<int>(sys::SystemCalls().GetLastError());
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to close temp file ('%s').  CloseHandle returned (%d)."),
                         name_.c_str(), error);
        return QUOR_SMTP_E_TEMP_FILE;
    }
    return 0;
}

int32_t QueryResultsFile::AttachTo(CSMTPMessage& message) {
    CSMTPAttachment attachment;
    if (!attachment.Attach(name_)) {
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to initialize query results temp file ('%s') as attachment."),
                         name_.c_str());
        return QUOR_SMTP_E_TEMP_FILE;
    }
    // The local attachment is not used again, so it can be moved from; -1 is the answer treated as
    // failure.
    if (message.AddAttachment(std::move(attachment)) == -1) {
        Delete();
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to add query results temp file ('%s') attachment to message."),
                         name_.c_str());
        return QUOR_SMTP_E_TEMP_FILE;
    }
    return 0;
}

void QueryResultsFile::Delete() {
    if (!exists_) return;
    // Reset even if the deletion then fails, so each created file gets one attempt and at most one
    // warning, and the destructor's call does nothing after an explicit Delete.
    exists_ = false;
    if (!sys::SystemCalls().DeleteFile(name_.c_str())) {
        ReportToEventLog(kSeverityWarning, QUOR_SMTP_E_TEMP_FILE,
                         QT("Failed to delete temp file ('%s').  DeleteFile returned (%d)."),
                         name_.c_str(), static_cast<int>(sys::SystemCalls().GetLastError()));
    }
}

}  // namespace quor
