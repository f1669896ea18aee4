/*
 * Forwards each log record's message to the system log, mapping the logger's level flag to a log
 * type.
 */
#include "SystemLogSink.h"

#include "quillon/core/Logger.h"

namespace quillon {

SystemLog::Type SystemLogSink::typeFor(int flag) {
    switch (flag) {
        case Logger::Error: return SystemLog::Type::Error;
        case Logger::Warning: return SystemLog::Type::Default;
        case Logger::Info: return SystemLog::Type::Info;
        // Any other flag logs as Debug.
        default: return SystemLog::Type::Debug;
    }
}

void SystemLogSink::write(const LogRecord& record) { SystemLog::write(typeFor(record.flag), record.message); }

}  // namespace quillon
