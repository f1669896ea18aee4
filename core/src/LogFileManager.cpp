/*
 * Manages the log files in one folder: each is named from the identifier, a UTC stamp and, on a
 * clash, a number. Listing reads each file's date and number back from its name, falls back to the
 * file system's times for other names, and sorts the files newest first. Creating a file makes it
 * the current one and then prunes the folder by size and count, and the current file is never
 * removed. Archive state is kept through ArchiveMarks until it reports ENOTSUP, after which every
 * file but the current one counts as archived.
 */
#include "LogFileManager.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LogTime.h"
#include "quillon/core/PathHelper.h"

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace quillon {
namespace {

// Name clashes do not count; only other open errors do.
constexpr int maximumCreateFailures = 5;
constexpr std::string_view extension = ".log";

// The file's birth time where the file system keeps one, else its modification time.
system_clock::time_point creationDate(const fs::path& file) {
    struct statx info {};
    // When statx fails, the epoch is returned, so the file sorts after every dated file.
    if (statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return {};
    const auto& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return system_clock::time_point(std::chrono::seconds(t.tv_sec)) +
           std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(t.tv_nsec));
}

// " N" with N a number from 2 on.
std::optional<unsigned> numberSuffix(std::string_view text) {
    // No suffix is the unnumbered name, number 1.
    if (text.empty()) return 1u;
    // A space and at most nine digits, so the number cannot overflow unsigned; " 0" and " 1" are
    // rejected below because fileName never writes them.
    if (text.size() < 2 || text.size() > 10 || text[0] != ' ') return std::nullopt;
    unsigned number = 0;
    for (char c : text.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + unsigned(c - '0');
    }
    return number >= 2 ? std::optional(number) : std::nullopt;
}

}  // namespace

LogFileManager::LogFileManager(fs::path folder, std::string identifier, LogFileLimits limits,
                               std::shared_ptr<ArchiveMarks> marks, Clock clock)
    : folder_(std::move(folder)),
      identifier_(std::move(identifier)),
      limits_(limits),
      marks_(std::move(marks)),
      clock_(std::move(clock)) {}

std::string LogFileManager::defaultIdentifier() {
    if (auto identifier = PathHelper::shared().bundleIdentifier(); !identifier.empty()) return identifier;
    return program_invocation_short_name ? program_invocation_short_name : "";
}

std::string LogFileManager::fileName(system_clock::time_point created, unsigned number) const {
    std::string name = identifier_ + " " + logtime::fileNameStamp(created);
    if (number > 1) name += " " + std::to_string(number);
    return name.append(extension);
}

bool LogFileManager::isLogFile(const std::string& name) const {
    // The shortest match is the identifier, a space and ".log"; for "app" that is "app .log".
    return name.size() >= identifier_.size() + 1 + extension.size() &&
           name.compare(0, identifier_.size(), identifier_) == 0 && name[identifier_.size()] == ' ' &&
           name.ends_with(extension);
}

std::vector<LogFileManager::FileInfo> LogFileManager::sortedLogFiles() const {
    std::vector<FileInfo> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // Directories and other non-regular entries are skipped, and so is any entry whose type
        // cannot be read.
        if (!isLogFile(name) || !it->is_regular_file(typeError)) continue;
        FileInfo info;
        info.path = it->path();
        std::error_code sizeError;
        info.size = it->file_size(sizeError);
        // A size that cannot be read counts as zero toward the quota.
        if (sizeError) info.size = 0;

        // The text between "<identifier> " and ".log".
        const std::string_view middle =
            std::string_view(name).substr(identifier_.size() + 1, name.size() - identifier_.size() - 1 - extension.size());
        std::optional<system_clock::time_point> stamp;
        std::optional<unsigned> number;
        if (middle.size() >= logtime::fileNameStampLength) {
            stamp = logtime::parseFileNameStamp(middle.substr(0, logtime::fileNameStampLength));
            number = numberSuffix(middle.substr(logtime::fileNameStampLength));
        }
        if (stamp && number) {
            info.date = *stamp;
            info.number = *number;
        } else {
            // A name without a valid stamp and suffix keeps number 1 and uses the file's own time.
            info.date = creationDate(info.path);
        }
        files.push_back(std::move(info));
    }
    // For the same stamp, a higher number is newer, so "x 3" comes before "x 2"; the path breaks
    // the remaining ties.
    std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
        if (a.date != b.date) return a.date > b.date;
        if (a.number != b.number) return a.number > b.number;
        return a.path > b.path;
    });
    return files;
}

std::optional<LogFileManager::OpenFile> LogFileManager::createNewLogFile() {
    // Every attempt uses the same stamp, so a stamp already used twice leads to the name numbered
    // 3.
    const auto created = clock_();
    unsigned number = 1;
    for (int failures = 0; failures < maximumCreateFailures;) {
        fs::path path = folder_ / fileName(created, number);
        // O_EXCL makes the clash check and the creation one step, so two processes cannot open the
        // same name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            current_ = path;
            // current_ is set first, so the new file is protected from this pruning.
            deleteOldLogFiles();
            return OpenFile{fd, std::move(path), created};
        }
        if (errno == EEXIST) ++number;
        else ++failures;
    }
    return std::nullopt;
}

void LogFileManager::archiveNewestLogFile() {
    if (auto files = sortedLogFiles(); !files.empty()) markArchived(files.front().path);
}

void LogFileManager::markArchived(const fs::path& file) {
    if (file == current_) current_.clear();
    // After one ENOTSUP no more marks are written.
    if (marksSupported_ && marks_->mark(file) == ENOTSUP) marksSupported_ = false;
}

bool LogFileManager::isArchived(const fs::path& file) const {
    // The current file is never archived, whatever its mark says.
    if (!current_.empty() && file == current_) return false;
    if (!marksSupported_) return true;
    const auto state = marks_->state(file);
    if (state.error == ENOTSUP) {
        marksSupported_ = false;
        return true;
    }
    return state.archived;
}

void LogFileManager::deleteOldLogFiles() {
    const auto files = sortedLogFiles();
    std::size_t firstToDelete = files.size();
    std::uintmax_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        total += files[i].size;
        // The file that pushes the total over the quota is the first deleted; with 8 MB files and
        // a 20 MB quota, the total reaches 24 MB at index 2.
        if (total > limits_.diskQuota) {
            firstToDelete = i;
            break;
        }
    }
    // The count limit also applies; with five files allowed, everything from index 5 on goes.
    firstToDelete = std::min(firstToDelete, limits_.maximumFiles);
    for (std::size_t i = firstToDelete; i < files.size(); ++i) {
        const auto& file = files[i].path;
        // The file being written is never deleted.
        if (file == current_ || (i == 0 && !isArchived(file))) continue;
        std::error_code ec;
        fs::remove(file, ec);
    }
}

}  // namespace quillon
