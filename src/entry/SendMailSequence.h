// The send-mail sequence that runs inside QuorSendMail once its required
// arguments are present: builds the message, handles the attachment and the
// query results, connects, sends, disconnects and logs.
#pragma once

#include <cstdint>

#include "text/Text.h"

namespace quor {

class SendMailSequence {
public:
    // Returns the export's result code (0 or a negative code).
    static int32_t Run(const tchar* server, const tchar* from, const tchar* to,
                       const tchar* subject, const tchar* message, const tchar* queryResults,
                       const tchar* attachment, const tchar* cc, const tchar* bcc,
                       bool attachQueryResults, bool logSuccess);
};

}  // namespace quor
