// The query-results temporary file of one send-mail call.
#pragma once

#include <cstdint>

#include "message/CSMTPMessage.h"
#include "text/Text.h"

namespace quor {

// The query results written to a temporary file that travels as an
// attachment: the file exists from its creation until the call ends and is
// deleted on every way out.
class QueryResultsFile {
public:
    QueryResultsFile() = default;
    ~QueryResultsFile() { Delete(); }
    QueryResultsFile(const QueryResultsFile&) = delete;
    QueryResultsFile& operator=(const QueryResultsFile&) = delete;

    // Creates the file and writes `text` into it. Returns 0, or -8 after
    // writing the entry of the step that failed. `shortWrite` is set when
    // fewer bytes were written than the text holds (the entry is written and
    // the file is still attached).
    int32_t Write(const tchar* text, bool& shortWrite);

    // Adds the written file to the message as an attachment: 0 or -8.
    int32_t AttachTo(CSMTPMessage& message);

    // Deletes the file if it exists; a failed delete writes the warning.
    void Delete();

private:
    tstring name_;
    bool exists_ = false;
};

}  // namespace quor
