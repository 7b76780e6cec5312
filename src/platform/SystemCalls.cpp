#include "platform/SystemCalls.h"

namespace quor::sys {

SystemCallTable& SystemCalls() {
    // A copy, so that tests can replace entries and put the defaults back.
    static SystemCallTable table = DefaultSystemCalls();
    return table;
}

}  // namespace quor::sys
