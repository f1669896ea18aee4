#include "RollingFileSink.h"

#include <cerrno>
#include <string_view>
#include <unistd.h>

namespace quillon {
namespace {

// A file due within this much counts as due.
constexpr auto rollingLeeway = std::chrono::seconds(1);

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A line break inside a message begins a continuation line, indented to the
// message's column: no message can pass for a line of its own.
void appendMessage(std::string& line, std::string_view message) {
    constexpr std::size_t messageColumn = 25;  // the stamp and its two blanks
    // A final line feed is the line's own end.
    if (message.ends_with('\n')) message.remove_suffix(1);
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\0') {
            line.append("\\0");  // as in the system log
            continue;
        }
        if (c != '\n' && c != '\r') {
            line.push_back(c);
            continue;
        }
        if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
        line.push_back('\n');
        line.append(messageColumn, ' ');
    }
    line.push_back('\n');
}

}  // namespace

RollingFileSink::RollingFileSink(std::shared_ptr<LogFileManager> manager, RollingSettings settings)
    : manager_(std::move(manager)), settings_(settings) {}

RollingFileSink::~RollingFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void RollingFileSink::write(const LogRecord& record) {
    if (record.message.empty()) return;
    if (fd_ < 0 && !openNewFile()) return;

    line_.clear();
    stamp_.append(line_, record.timestamp);
    line_.append("  ");
    appendMessage(line_, record.message);
    if (writeAll(fd_, line_.data(), line_.size())) size_ += line_.size();
    if (size_ >= settings_.maximumFileSize) rollLogFile();
}

bool RollingFileSink::openNewFile() {
    if (!started_) {
        // A start never goes on with the file of an earlier run.
        manager_->archiveNewestLogFile();
        started_ = true;
    }
    auto file = manager_->createNewLogFile();
    if (!file) return false;
    fd_ = file->fd;
    path_ = std::move(file->path);
    created_ = file->created;
    size_ = 0;
    scheduleTimer();
    return true;
}

void RollingFileSink::rollLogFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    manager_->markArchived(path_);
    timer_.reset();
}

void RollingFileSink::scheduleTimer() {
    if (settings_.rollingPeriod.count() <= 0) return;
    const auto due = created_ + settings_.rollingPeriod - rollingLeeway;
    const auto remaining = std::max<std::chrono::system_clock::duration>(due - manager_->now(), {});
    timer_ = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
}

std::optional<std::chrono::steady_clock::time_point> RollingFileSink::nextTimer() const { return timer_; }

void RollingFileSink::onTimer() {
    if (fd_ < 0) {
        timer_.reset();
        return;
    }
    const auto age = manager_->now() - created_;
    if (age + rollingLeeway >= settings_.rollingPeriod) rollLogFile();
    else scheduleTimer();
}

}  // namespace quillon
