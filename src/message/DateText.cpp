/*
 * Writes the current time as a mail date such as "Thu, 01 Jan 1970 00:00:00 +0000". The zone
 * offset comes from comparing local time, turned back into seconds by the calendar helpers, with
 * the true time; if local time is unavailable, the same helpers produce UTC.
 */
#include "message/DateText.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/SystemCalls.h"

namespace quor {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969,
    // era 4, year of era 369, day of year 306: 584388 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// The inverse of DaysFromCivil.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // `mp` counts months from March as 0. Day 306 gives 10, which is January, so the year goes up
    // by one below.
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Rounds towards minus infinity where plain division rounds towards zero: -30 / 60 gives -1. Times
// before 1970 and zones west of UTC need this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// `width` is a minimum and does not count the minus sign.
void AppendNumber(std::string& out, int64_t value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) out += '-';
    if (static_cast<int>(digits.size()) < width)
        out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

}  // namespace

tstring DateText() {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = sys::SystemCalls().time(nullptr);
    const auto nowSeconds = static_cast<int64_t>(now);

    int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int64_t offsetMinutes = 0;
    std::tm local{};
    // The month check keeps the index into kMonths within its twelve entries.
    if (sys::SystemCalls().localtime(&now, &local) && local.tm_mon >= 0 && local.tm_mon < 12) {
        year = int64_t{local.tm_year} + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
        hour = local.tm_hour;
        minute = local.tm_min;
        second = local.tm_sec;
        // The local time read as if it were UTC, minus the true time.
        const int64_t localAsUtc = DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                                   minute * 60 + std::min(second, 59);
        // Adding 30 before the floor rounds to the nearest minute, which absorbs a second lost by
        // the clamp to 59. Five and a half hours west: (-19800 + 30) / 60 floors to -330, written
        // as -0530.
        offsetMinutes = FloorDiv(localAsUtc - nowSeconds + 30, 60);
    } else {
        // No local time: write UTC.
        const int64_t days = FloorDiv(nowSeconds, 86400);
        const int64_t secondOfDay = nowSeconds - days * 86400;
        CivilFromDays(days, year, month, day);
        hour = static_cast<int>(secondOfDay / 3600);
        minute = static_cast<int>(secondOfDay / 60 % 60);
        second = static_cast<int>(secondOfDay % 60);
    }
    // Day 0 was a Thursday, index 4. The second modulo lifts negative remainders for dates before
    // 1970 into 0 to 6.
    const int64_t weekday = ((DaysFromCivil(year, month, day) + 4) % 7 + 7) % 7;

    std::string text;
    text += kDays[weekday];
    text += ", ";
    AppendNumber(text, day, 2);
    text += ' ';
    text += kMonths[month - 1];
    text += ' ';
    AppendNumber(text, year, 4);
    text += ' ';
    AppendNumber(text, hour, 2);
    text += ':';
    AppendNumber(text, minute, 2);
    text += ':';
    AppendNumber(text, second, 2);
    text += offsetMinutes < 0 ? " -" : " +";
    // The sign is already written, so hours and minutes are split from the absolute value;
    // splitting -330 directly would put a minus sign on both parts.
    const int64_t absOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    AppendNumber(text, absOffset / 60, 2);
    AppendNumber(text, absOffset % 60, 2);
    // The text is pure ASCII, so copying it character by character is enough in either build.
    return tstring(text.begin(), text.end());
}

}  // namespace quor
