/*
 * Forwards each operation to the system-call table on one section_, so the object must outlive
 * every Guard that refers to it.
 */
#include "platform/CCriticalSection.h"

namespace quor {

CCriticalSection::CCriticalSection() : section_{} {
    sys::SystemCalls().InitializeCriticalSection(&section_);
}

CCriticalSection::~CCriticalSection() { sys::SystemCalls().DeleteCriticalSection(&section_); }

void CCriticalSection::Enter() { sys::SystemCalls().EnterCriticalSection(&section_); }

void CCriticalSection::Leave() { sys::SystemCalls().LeaveCriticalSection(&section_); }

}  // namespace quor
