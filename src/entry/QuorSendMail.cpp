// The library's one export.
#include "quor_smtp.h"

#include <new>
#include <type_traits>

#include "diag/CEventLogReporter.h"
#include "entry/SendMailSequence.h"
#include "text/Text.h"

static_assert(std::is_same_v<QuorChar, quor::tchar>,
              "the public text type is the build's character type");
static_assert(sizeof(QuorBool) == 1, "the switches are one byte");

namespace {

bool IsMissing(const quor::tchar* text) { return text == nullptr || text[0] == 0; }

}  // namespace

extern "C" QUOR_SMTP_EXPORT int32_t QUOR_SMTP_CALL
QuorSendMail(const QuorChar* pszSMTPServer, const QuorChar* pszFrom, const QuorChar* pszTo,
             const QuorChar* pszSubject, const QuorChar* pszMessage,
             const QuorChar* pszQueryResults, const QuorChar* pszAttachment, const QuorChar* pszCc,
             const QuorChar* pszBcc, QuorBool bAttachQueryResults, QuorBool bLogSuccess) {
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
