// One clock for every wait of a session: a silence limit (restarted by each
// arrival) and a total limit (from the start), both read from the call
// table's tick count, so tests move time with a fake GetTickCount.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/SystemCalls.h"

namespace quor {

// How long one wait may last, in milliseconds: `silence` since the last
// arrival (or the start), `total` since the start.
struct WaitLimits {
    uint32_t silence;
    uint32_t total;
};

class Deadline {
public:
    enum class State { Running, Silent, Overdue };

    explicit Deadline(WaitLimits limits)
        : limits_(limits), begun_(Now()), lastArrival_(begun_) {}

    // Something arrived: the silence starts again.
    void Arrived() { lastArrival_ = Now(); }
    // A shorter silence from now on (the total stays).
    void ShortenSilence(uint32_t silence) { limits_.silence = std::min(limits_.silence, silence); }

    // Silent when the silence limit has passed, Overdue when the total has
    // (silence first when both have).
    State Check() const {
        const uint32_t now = Now();
        if (now - lastArrival_ > limits_.silence) return State::Silent;
        if (now - begun_ > limits_.total) return State::Overdue;
        return State::Running;
    }
    // Enough milliseconds to wait to be past the nearer limit when nothing
    // comes (0 once one has passed).
    uint32_t Remaining() const {
        const uint32_t now = Now(), silent = now - lastArrival_, taken = now - begun_;
        if (silent > limits_.silence || taken > limits_.total) return 0;
        return std::min(limits_.silence - silent, limits_.total - taken) + 1;
    }
    // Milliseconds left of the total (0 once it has passed).
    uint32_t TotalLeft() const {
        const uint32_t taken = Now() - begun_;
        return taken < limits_.total ? limits_.total - taken : 0;
    }
    uint32_t Elapsed() const { return Now() - begun_; }
    const WaitLimits& Limits() const { return limits_; }

private:
    static uint32_t Now() { return sys::SystemCalls().GetTickCount(); }

    WaitLimits limits_;
    uint32_t begun_;
    uint32_t lastArrival_;
};

}  // namespace quor
