#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "LogFileManager.h"
#include "LogTime.h"
#include "quillon/core/LogFacility.h"

namespace quillon {

// When the current file is closed and archived.
struct RollingSettings {
    std::chrono::milliseconds rollingPeriod = std::chrono::seconds(86'400);
    std::uintmax_t maximumFileSize = 1'048'576;
};

// Writes each line into the current log file of its manager. A new file is
// begun with the first line after a start or a roll; never one that existed.
class RollingFileSink : public LogSink {
public:
    explicit RollingFileSink(std::shared_ptr<LogFileManager> manager, RollingSettings settings = {});
    // Closes the current file; it stays unarchived until the next start.
    ~RollingFileSink() override;

    void write(const LogRecord& record) override;
    std::optional<std::chrono::steady_clock::time_point> nextTimer() const override;
    // Rolls the current file when it is due within the next second.
    void onTimer() override;

    // Closes the current file and marks it archived; the next line begins a new one.
    void rollLogFile();

    const std::filesystem::path& currentPath() const { return path_; }

private:
    bool openNewFile();
    void scheduleTimer();

    std::shared_ptr<LogFileManager> manager_;
    RollingSettings settings_;
    bool started_ = false;
    int fd_ = -1;
    std::filesystem::path path_;
    std::chrono::system_clock::time_point created_;
    std::uintmax_t size_ = 0;
    std::optional<std::chrono::steady_clock::time_point> timer_;
    logtime::LineStamp stamp_;
    std::string line_;
};

}  // namespace quillon
