// The library's two exports: the call, and what decided it.
#include "quor_smtp.h"

#include <new>
#include <type_traits>

#include "diag/CEventLogReporter.h"
#include "diag/CallStatus.h"
#include "entry/SendMailSequence.h"
#include "text/Text.h"

static_assert(std::is_same_v<QuorChar, quor::tchar>,
              "the public text type is the build's character type");
static_assert(sizeof(QuorBool) == 1, "the switches are one byte");

namespace {

bool IsMissing(const quor::tchar* text) { return text == nullptr || text[0] == 0; }

int32_t SendMail(const QuorChar* pszSMTPServer, const QuorChar* pszFrom, const QuorChar* pszTo,
                 const QuorChar* pszSubject, const QuorChar* pszMessage,
                 const QuorChar* pszQueryResults, const QuorChar* pszAttachment,
                 const QuorChar* pszCc, const QuorChar* pszBcc, QuorBool bAttachQueryResults,
                 QuorBool bLogSuccess);

// The status a result leaves: none for the call's own arguments and files;
// for a failure of the session that recorded nothing at its point, a
// transient one of the library's.
void SettleStatus(int32_t result) {
    using quor::CallStatus;
    if (result >= QUOR_SMTP_E_TEMP_FILE && result <= QUOR_SMTP_E_ARGUMENT) {
        CallStatus::Clear();
    } else if (result == QUOR_SMTP_E_INTERNAL && !CallStatus::Decided()) {
        CallStatus::Failed(451, QT("4.3.0"), QT("Out of memory or an internal error"));
    } else if (result < 0 && !CallStatus::Decided()) {
        CallStatus::Failed(451, QT("4.3.0"), QT("Failed with result %d (see the event log)"),
                           static_cast<int>(result));
    }
}

}  // namespace

extern "C" QUOR_SMTP_EXPORT int32_t QUOR_SMTP_CALL
QuorSendMail(const QuorChar* pszSMTPServer, const QuorChar* pszFrom, const QuorChar* pszTo,
             const QuorChar* pszSubject, const QuorChar* pszMessage,
             const QuorChar* pszQueryResults, const QuorChar* pszAttachment, const QuorChar* pszCc,
             const QuorChar* pszBcc, QuorBool bAttachQueryResults, QuorBool bLogSuccess) {
    quor::CallStatus::Reset();
    const int32_t result =
        SendMail(pszSMTPServer, pszFrom, pszTo, pszSubject, pszMessage, pszQueryResults,
                 pszAttachment, pszCc, pszBcc, bAttachQueryResults, bLogSuccess);
    SettleStatus(result);
    return result;
}

extern "C" QUOR_SMTP_EXPORT int32_t QUOR_SMTP_CALL QuorLastStatus(QuorChar* text, int32_t size) {
    return quor::CallStatus::Read(text, size);
}

namespace {

int32_t SendMail(const QuorChar* pszSMTPServer, const QuorChar* pszFrom, const QuorChar* pszTo,
                 const QuorChar* pszSubject, const QuorChar* pszMessage,
                 const QuorChar* pszQueryResults, const QuorChar* pszAttachment,
                 const QuorChar* pszCc, const QuorChar* pszBcc, QuorBool bAttachQueryResults,
                 QuorBool bLogSuccess) {
    using namespace quor;
    // The first missing one is the only one reported.
    if (IsMissing(pszSMTPServer)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_ARGUMENT,
                         QT("SMTPServer parameter is NULL or empty."));
        return QUOR_SMTP_E_ARGUMENT;
    }
    if (IsMissing(pszFrom)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_ARGUMENT,
                         QT("From address parameter is NULL or empty."));
        return QUOR_SMTP_E_ARGUMENT;
    }
    if (IsMissing(pszTo)) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_ARGUMENT,
                         QT("Recipients parameter is NULL or empty."));
        return QUOR_SMTP_E_ARGUMENT;
    }
    // Nothing may unwind into the host: a C caller cannot catch it. The
    // objects of the call release what they hold (the temporary file too) on
    // the way out.
    try {
        return SendMailSequence::Run(pszSMTPServer, pszFrom, pszTo, pszSubject, pszMessage,
                                     pszQueryResults, pszAttachment, pszCc, pszBcc,
                                     bAttachQueryResults != 0, bLogSuccess != 0);
    } catch (const std::bad_alloc&) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_INTERNAL,
                         QT("Failed to send message: out of memory."));
    } catch (...) {
        ReportToEventLog(kSeverityError, QUOR_SMTP_E_INTERNAL,
                         QT("Failed to send message: internal error."));
    }
    return QUOR_SMTP_E_INTERNAL;
}

}  // namespace
