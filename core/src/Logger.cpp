/*
 * Forwards log calls at five levels to the shared LogFacility as records that carry a fixed source
 * name, a function label and the time of the call. setupLogger must run first: it adds a system
 * log sink and a rolling file sink over a private log folder, and any message logged earlier is
 * dropped. Only error() hands its record over synchronously.
 */
#include "quillon/core/Logger.h"

#include <filesystem>
#include <system_error>

#include <glib.h>
#include <sys/stat.h>

#include "LogFileManager.h"
#include "RollingFileSink.h"
#include "SystemLogSink.h"
#include "quillon/core/LogFacility.h"
#include "quillon/core/PathHelper.h"

namespace quillon {
namespace {

// Every level is always enabled and nothing changes it.
constexpr int allLevels = Logger::Error | Logger::Warning | Logger::Info | Logger::Debug | Logger::Verbose;
constexpr const char* sourceFile = "Core/Logger";

void logMessage(std::string_view message, Logger::Flag flag, const char* function, int line, bool synchronous) {
    // Every level is in allLevels, so only a flag with none of the five level bits is dropped
    // here.
    if (!(flag & allLevels)) return;
    auto& facility = LogFacility::shared();
    if (!facility.hasSinks()) return;  // before setupLogger(): lost
    facility.log(LogRecord{std::string(message), flag, allLevels, 0, sourceFile, function, line,
                           std::chrono::system_clock::now()},
                 synchronous);
}

}  // namespace

void Logger::setupLogger() {
    auto& facility = LogFacility::shared();
    facility.addSink(std::make_shared<SystemLogSink>());
    // logDirectoryPath creates a missing folder before the chmod, so the chmod always has a path
    // to act on.
    const std::string folder = logDirectoryPath();
    // The lines are the user's: a folder of an earlier run is made private too.
    ::chmod(folder.c_str(), 0700);
    auto manager = std::make_shared<LogFileManager>(folder, LogFileManager::defaultIdentifier());
    facility.addSink(std::make_shared<RollingFileSink>(std::move(manager)));
}

std::string Logger::logDirectoryPath() {
    std::string path = PathHelper::shared().logDirectory();
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as present and is left
    // alone; errors go into ec and are not thrown.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) g_mkdir_with_parents(path.c_str(), 0700);
    return path;
}

void Logger::verbose(std::string_view m) { logMessage(m, Verbose, "verbose(_:)", __LINE__, false); }
void Logger::debug(std::string_view m) { logMessage(m, Debug, "debug(_:)", __LINE__, false); }
void Logger::info(std::string_view m) { logMessage(m, Info, "info(_:)", __LINE__, false); }
void Logger::warning(std::string_view m) { logMessage(m, Warning, "warning(_:)", __LINE__, false); }
// Error alone is logged synchronously; the other levels may return before their record is written.
void Logger::error(std::string_view m) { logMessage(m, Error, "error(_:)", __LINE__, true); }

void Logger::flush() { LogFacility::shared().flush(); }

}  // namespace quillon
