/*
 * Builds message identifiers from four base-36 fields and a cleaned host name. NewMessageId
 * gathers the time, process id, counter and random number, falling back on SplitMix when the
 * system gives no random bits, and then filters the host character by character. The atomic
 * counter is the only state that calls share.
 */
#include "message/MessageId.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/SystemCalls.h"

namespace quor {
namespace {

std::string Base36(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string digits;
    // The body runs once even for 0, which gives "0" and not an empty field; 36 gives "10".
    do {
        digits.insert(digits.begin(), kDigits[value % 36]);
        value /= 36;
    } while (value != 0);
    return digits;
}

// A character of RFC 5322's dot-atom text: letters, digits, "." and
// !#$%&'*+-/=?^_`{|}~.
bool IsDomainChar(tchar c) {
    if ((c >= QT('a') && c <= QT('z')) || (c >= QT('A') && c <= QT('Z')) ||
        (c >= QT('0') && c <= QT('9')))
        return true;
    // (The percent sign on its own: the table is no format.)
    return c == QT('%') || (static_cast<uint32_t>(c) < 0x80 &&
                            tstring_view(QT(".!#$&'*+-/=?^_`{|}~")).find(c) != tstring_view::npos);
}

// Each step can be undone, so different inputs never give the same result.
uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

tstring NewMessageId(tstring_view host) {
    static std::atomic<uint64_t> counter{0};
    const auto& calls = sys::SystemCalls();
    // The value comes from the increment itself; reading the counter separately could give two
    // threads the same number.
    const uint64_t count = ++counter;
    const auto millis =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    const uint64_t pid = calls.GetCurrentProcessId();
    uint64_t random = 0;
    if (!calls.RtlGenRandom(&random, sizeof random)) {
        const auto ticks =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The process id is shifted clear of the fast-changing low bits of the ticks, and the
        // mixed counter separates calls made within one tick.
        random = SplitMix(ticks ^ (pid << 40) ^ SplitMix(count));
    }

    const std::string left =
        Base36(millis) + "." + Base36(pid) + "." + Base36(count) + "." + Base36(random);
    tstring id(left.begin(), left.end());
    id += QT('@');
    if (host.empty()) return id + QT("localhost");
    // An address literal keeps its brackets: "[192.0.2.7]" and
    // "[IPv6:2001:db8::1]" are RFC 5322's no-fold-literal, whose text may
    // hold colons.
    const bool literal = host.size() > 2 && host.front() == QT('[') && host.back() == QT(']');
    if (literal) host = host.substr(1, host.size() - 2);
    if (literal) id += QT('[');
    // A colon survives only inside a literal: "[::1]" stays as it is, while a bare "::1" becomes
    // "--1".
    for (tchar c : host) id += IsDomainChar(c) || (literal && c == QT(':')) ? c : QT('-');
    if (literal) id += QT(']');
    return id;
}

}  // namespace quor
