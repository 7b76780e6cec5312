#include "platform/SystemCalls.h"

namespace quor::sys {

namespace {

// A copy of the defaults, so that tests can replace entries and put the
// defaults back. Filled by the first call, which the library's singletons
// (and the statics below) make while the module loads, on the loading
// thread. Not a local static: its guard would go through the thread
// runtime, which then holds a TLS index that FreeLibrary never gives back
// (about a thousand loads and a process runs out of them).
SystemCallTable s_table{};
bool s_filled = false;

}  // namespace

SystemCallTable& SystemCalls() {
    if (!s_filled) {
        s_table = DefaultSystemCalls();
        s_filled = true;
    }
    return s_table;
}

namespace {

// Fills the table at load even when no other static needs it first.
[[maybe_unused]] const SystemCallTable& s_filledAtLoad = SystemCalls();

}  // namespace

}  // namespace quor::sys
