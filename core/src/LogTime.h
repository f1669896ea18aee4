#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// The two UTC stamps of the log files (Gregorian calendar, fixed digits).
namespace logtime {

using TimePoint = std::chrono::system_clock::time_point;

// "yyyy-MM-dd--HH-mm-ss-SSS", the stamp in a log file's name.
std::string fileNameStamp(TimePoint time);
constexpr std::size_t fileNameStampLength = 24;
// The time of a file-name stamp; none when the text is not one.
std::optional<TimePoint> parseFileNameStamp(std::string_view text);

// Appends "yyyy/MM/dd HH:mm:ss:SSS", the stamp that starts a log line. The
// date and time up to the second are kept from the previous call.
class LineStamp {
public:
    void append(std::string& out, TimePoint time);

private:
    long long second_ = 0;
    bool valid_ = false;
    char prefix_[64] = {};  // "yyyy/MM/dd HH:mm:ss"
};

}  // namespace logtime
}  // namespace quillon
