// Minimal logger: the system-log sink only. The rolling-file sink and the
// asynchronous queue come with the full facility.
#include "quillon/core/Logger.h"

#include <filesystem>
#include <system_error>

#include "quillon/core/PathHelper.h"
#include "quillon/core/SystemLog.h"

namespace quillon {
namespace {
bool sinksAdded = false;

void emit(SystemLog::Type type, std::string_view message) {
    if (sinksAdded) SystemLog::write(type, message);
}
}  // namespace

void Logger::setupLogger() {
    sinksAdded = true;
    logDirectoryPath();
}

std::string Logger::logDirectoryPath() {
    std::string path = PathHelper::shared().logDirectory();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) std::filesystem::create_directories(path, ec);
    return path;
}

void Logger::verbose(std::string_view m) { emit(SystemLog::Type::Debug, m); }
void Logger::debug(std::string_view m) { emit(SystemLog::Type::Debug, m); }
void Logger::info(std::string_view m) { emit(SystemLog::Type::Info, m); }
void Logger::warning(std::string_view m) { emit(SystemLog::Type::Default, m); }
void Logger::error(std::string_view m) { emit(SystemLog::Type::Error, m); }
void Logger::flush() {}

}  // namespace quillon
