#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArchiveMarks.h"

namespace quillon {

// How many log files, and how many bytes of them, a folder keeps.
struct LogFileLimits {
    std::size_t maximumFiles = 5;
    std::uintmax_t diskQuota = 20'971'520;
};

// The program's log files in one folder: their names, their order, which are
// archived, and which are deleted to keep the folder within its limits.
class LogFileManager {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    struct FileInfo {
        std::filesystem::path path;
        std::chrono::system_clock::time_point date;  // the stamp in the name, else the creation date
        unsigned number = 1;                         // the " N" before ".log"
        std::uintmax_t size = 0;
    };

    struct OpenFile {
        int fd = -1;
        std::filesystem::path path;
        std::chrono::system_clock::time_point created;
    };

    LogFileManager(std::filesystem::path folder, std::string identifier, LogFileLimits limits = {},
                   std::shared_ptr<ArchiveMarks> marks = std::make_shared<XattrArchiveMarks>(),
                   Clock clock = std::chrono::system_clock::now);

    // The main bundle's identifier, else the process's name, else empty.
    static std::string defaultIdentifier();

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& identifier() const { return identifier_; }
    std::chrono::system_clock::time_point now() const { return clock_(); }

    // "<identifier> <stamp>.log", or "<identifier> <stamp> <number>.log".
    std::string fileName(std::chrono::system_clock::time_point created, unsigned number = 1) const;
    bool isLogFile(const std::string& name) const;
    // The log files, newest first.
    std::vector<FileInfo> sortedLogFiles() const;

    // Creates the next file (numbered on a name clash; none after five other
    // failures), makes it the current one and applies the limits.
    std::optional<OpenFile> createNewLogFile();
    void archiveNewestLogFile();
    // Marks the file archived; it is no longer the current one.
    void markArchived(const std::filesystem::path& file);
    bool isArchived(const std::filesystem::path& file) const;
    void deleteOldLogFiles();

    // False once the folder turned out to hold no extended attributes; every
    // file but the current one then counts as archived.
    bool marksSupported() const { return marksSupported_; }

private:
    std::filesystem::path folder_;
    std::string identifier_;
    LogFileLimits limits_;
    std::shared_ptr<ArchiveMarks> marks_;
    Clock clock_;
    std::filesystem::path current_;
    mutable bool marksSupported_ = true;
};

}  // namespace quillon
