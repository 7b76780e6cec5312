// Linux: there is no event source to register; the library's entries go to
// QUOR_SMTP_EVENT_LOG, journald or syslog.
#include "EventSource.h"

namespace quor_send::event_source {

namespace {

constexpr char kNotHere[] =
    "event sources are registered on Windows only; here the entries go to the file "
    "named by QUOR_SMTP_EVENT_LOG, else journald, else syslog";

}  // namespace

Outcome Register(const std::string&) { return {false, kNotHere}; }

Outcome Unregister() { return {false, kNotHere}; }

}  // namespace quor_send::event_source
