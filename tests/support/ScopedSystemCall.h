// Replaces one entry of the system-call table for the lifetime of the object
// and puts the previous entry back afterwards.
//
//   ScopedSystemCall failWrite(&sys::SystemCallTable::WriteFile,
//       [](sys::Handle, const void*, sys::Dword, sys::Dword* written, void*) {
//           *written = 1; return true; });
#pragma once

#include <utility>

#include "platform/SystemCalls.h"

namespace quor::test {

template <class Fn>
class ScopedSystemCall {
public:
    ScopedSystemCall(Fn* sys::SystemCallTable::*entry, Fn* replacement)
        : entry_(entry), previous_(sys::SystemCalls().*entry) {
        sys::SystemCalls().*entry_ = replacement;
    }
    ~ScopedSystemCall() { sys::SystemCalls().*entry_ = previous_; }
    ScopedSystemCall(const ScopedSystemCall&) = delete;
    ScopedSystemCall& operator=(const ScopedSystemCall&) = delete;

    // The entry that was in place before, for replacements that forward.
    Fn* Previous() const { return previous_; }

private:
    Fn* sys::SystemCallTable::*entry_;
    Fn* previous_;
};

// Lets a capture-less lambda be passed directly.
template <class Fn, class Lambda>
ScopedSystemCall(Fn* sys::SystemCallTable::*, Lambda) -> ScopedSystemCall<Fn>;

}  // namespace quor::test
