#pragma once

#include "quillon/core/LogFacility.h"
#include "quillon/core/SystemLog.h"

namespace quillon {

// Each message, and nothing else, to the system log with the level's type.
class SystemLogSink : public LogSink {
public:
    static SystemLog::Type typeFor(int flag);
    void write(const LogRecord& record) override;
};

}  // namespace quillon
