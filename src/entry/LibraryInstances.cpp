// The library's process-wide singletons, defined in this one translation unit
// so that their order is fixed by the code, not by the order of linking:
// objects of one translation unit are constructed in the order of their
// definitions and destroyed in reverse. The reporter comes first, so that it
// is built before, and destroyed after, everything that may report.
#include "diag/CEventLogReporter.h"
#include "net/CSocketEnv.h"

namespace quor {

CEventLogReporter CEventLogReporter::s_instance;

// The socket environment follows the reporter: it reports while it starts
// the socket library.
CSocketEnv CSocketEnv::s_instance;

}  // namespace quor
