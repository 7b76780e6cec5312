/*
 * Gives tests real files in a directory of their own and a clock they can set. A ScratchDir
 * creates its directory when constructed and removes it with its contents when destroyed.
 * FixedClock puts two plain functions into the system-call table; these cannot carry data, so they
 * read file-level variables that its constructor fills. Those variables are shared, so a second
 * clock made while the first is alive changes the time for both. DaysFromCivil reverses the date
 * arithmetic of the fake local time.
 */
#include "MessageTestSupport.h"

#include <atomic>
#include <chrono>
#include <fstream>

namespace quor::test {

namespace {
std::atomic<int> g_dirCounter{0};

std::time_t g_now;
int64_t g_offset;
bool g_localFails;

std::time_t FakeTime(std::time_t* out) {
    if (out) *out = g_now;
    return g_now;
}

bool FakeLocaltime(const std::time_t* when, std::tm* out) {
    if (g_localFails) return false;
    const int64_t t = static_cast<int64_t>(*when) + g_offset;
    int64_t days = t / 86400, secs = t % 86400;
    // Division rounds toward zero, so times before 1970 need this: -1 gives day 0 and second -1,
    // corrected to day -1 and second 86399.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    // Civil date from days (Howard Hinnant's algorithm).
    days += 719468;
    // Years are counted from March, which puts the leap day last, in eras of 400 years or 146097
    // days. Day 719468, which is 1970-01-01, gives era 4, year 369 of it, day 306 and month index
    // 10, hence January 1970.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    *out = std::tm{};
    out->tm_year = static_cast<int>(y - 1900);
    out->tm_mon = static_cast<int>(m - 1);
    out->tm_mday = static_cast<int>(d);
    out->tm_hour = static_cast<int>(secs / 3600);
    out->tm_min = static_cast<int>(secs / 60 % 60);
    out->tm_sec = static_cast<int>(secs % 60);
    out->tm_wday = 3;  // deliberately wrong: the header must not rely on it
    return true;
}
}  // namespace

ScratchDir::ScratchDir() {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter keeps directories apart when two are made within one tick of the clock.
    dir_ = std::filesystem::temp_directory_path() /
           ("quor_message_test_" + std::to_string(stamp) + "_" + std::to_string(++g_dirCounter));
    std::filesystem::create_directories(dir_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(dir_, ignored);
}

std::string ScratchDir::PathOf(const std::string& name) const { return (dir_ / name).string(); }

std::string ScratchDir::Write(const std::string& name, const std::string& bytes) const {
    const std::string path = PathOf(name);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(file.good()) << path;
    return path;
}

void ScratchDir::Remove(const std::string& name) const { std::filesystem::remove(dir_ / name); }

FixedClock::FixedClock(std::time_t now, int64_t offsetSeconds, bool localFails)
    : time_(&sys::SystemCallTable::time, &FakeTime),
      localtime_(&sys::SystemCallTable::localtime, &FakeLocaltime) {
    g_now = now;
    g_offset = offsetSeconds;
    g_localFails = localFails;
}

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year before, matching the March count above. 2000-03-01
    // gives era 5 and day 0 in it, so 730485 - 719468 = 11017.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace quor::test
