/*
 * Formats and parses the UTC stamps of log file names and log lines. Each time point is split into
 * whole seconds, rounded down, and the milliseconds past them, and the seconds are then turned
 * into calendar fields. LineStamp reuses its formatted date and time while the second stays the
 * same and only writes fresh milliseconds.
 */
#include "LogTime.h"

#include <cstdio>
#include <ctime>

namespace quillon::logtime {
namespace {

struct Parts {
    std::tm tm{};
    int millisecond = 0;
    long long second = 0;
};

// Whole seconds since the epoch (rounded down) and the milliseconds past them.
Parts splitSecond(TimePoint time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time).time_since_epoch().count();
    Parts parts;
    // Rounds down for times before the epoch: -1 ms gives second -1 and millisecond 999.
    parts.second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    parts.millisecond = static_cast<int>(ms - parts.second * 1000);
    return parts;
}

Parts split(TimePoint time) {
    Parts parts = splitSecond(time);
    const std::time_t t = static_cast<std::time_t>(parts.second);
    gmtime_r(&t, &parts.tm);
    return parts;
}

// The caller keeps at + count within the text; parseFileNameStamp checks the length first.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

std::string fileNameStamp(TimePoint time) {
    const Parts p = split(time);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d--%02d-%02d-%02d-%03d", p.tm.tm_year + 1900,
                  p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.millisecond);
    return buffer;
}

std::optional<TimePoint> parseFileNameStamp(std::string_view text) {
    // 2021-07-05--09-30-12-345
    if (text.size() != fileNameStampLength) return std::nullopt;
    // The dashes of "yyyy-MM-dd--HH-mm-ss-SSS" sit at these offsets.
    for (std::size_t at : {4, 7, 10, 11, 14, 17, 20})
        if (text[at] != '-') return std::nullopt;
    int year, month, day, hour, minute, second, millisecond;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 12, 2, hour) || !digits(text, 15, 2, minute) || !digits(text, 18, 2, second) ||
        !digits(text, 21, 3, millisecond))
        return std::nullopt;
    // Second 60 is allowed for a leap second; the day is not checked against the month, so timegm
    // rolls a date like 02-31 into March.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millisecond);
}

void LineStamp::append(std::string& out, TimePoint time) {
    Parts p = splitSecond(time);
    // The date and time are formatted again only when the second changes or nothing is cached yet.
    if (!valid_ || p.second != second_) {
        p = split(time);
        std::snprintf(prefix_, sizeof prefix_, "%04d/%02d/%02d %02d:%02d:%02d", p.tm.tm_year + 1900,
                      p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
        second_ = p.second;
        valid_ = true;
    }
    // 19 characters of "yyyy/MM/dd HH:mm:ss", assuming a four-digit year.
    out.append(prefix_, 19);
    // The milliseconds are always 0 to 999, so 45 becomes ":045".
    const char millis[4] = {':', char('0' + p.millisecond / 100), char('0' + p.millisecond / 10 % 10),
                            char('0' + p.millisecond % 10)};
    out.append(millis, 4);
}

}  // namespace quillon::logtime
