// The process-wide owner of the socket library: starts it once, on first
// demand, with version 1.1, and cleans it up when the library is unloaded.
#pragma once

#include "platform/ReentrantLock.h"
#include "platform/SystemCalls.h"

namespace quor {

class CSocketEnv {
public:
    // Version 1.1: major 1 in the low byte, minor 1 in the high byte.
    static constexpr sys::Word RequestedVersion = 0x0101;

    // No socket-library call happens here; the library starts on demand.
    CSocketEnv();
    // Cleans up the socket library when this object started it.
    virtual ~CSocketEnv();
    CSocketEnv(const CSocketEnv&) = delete;
    CSocketEnv& operator=(const CSocketEnv&) = delete;

    // The library's one instance, started unless it already is. Never fails
    // in the caller's eyes: the outcome is IsInitialized(). The instance is
    // defined in entry/LibraryInstances.cpp, after the reporter.
    static CSocketEnv& GetInstance();

    // Starts the socket library on this object unless it is started: one
    // attempt per call while not started, under the lock, each failure
    // reported. Returns *this. (GetInstance() does this on the instance; tests
    // use it on objects of their own.)
    CSocketEnv& Start();

    bool IsInitialized() const;

private:
    void SetInitialized(bool initialized);

    static CSocketEnv s_instance;

    bool initialized_ = false;
    sys::WsaData wsaData_{};
    mutable ReentrantLock lock_;
};

}  // namespace quor
