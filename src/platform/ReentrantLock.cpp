/*
 * Ties the section's life to the object; the table fills itself on first use, so a static lock
 * works during load.
 */
#include "platform/ReentrantLock.h"

namespace quor {

ReentrantLock::ReentrantLock() : section_{} {
    sys::SystemCalls().InitializeCriticalSection(&section_);
}

ReentrantLock::~ReentrantLock() { sys::SystemCalls().DeleteCriticalSection(&section_); }

void ReentrantLock::Enter() { sys::SystemCalls().EnterCriticalSection(&section_); }

void ReentrantLock::Leave() { sys::SystemCalls().LeaveCriticalSection(&section_); }

}  // namespace quor
