#include "platform/link/LinkLogSink.h"

#include "quillon/core/Logger.h"
#include "quillon/core/SystemLog.h"

namespace quillon::link {

void LinkLogSink::write(const LogRecord& record) {
    const Log arguments{record.flag, record.message};
    try {
        if (record.flag == Logger::Error)
            link_.call(arguments);
        else
            link_.send(arguments);
    } catch (const MessageTooLarge&) {
        // Logging never fails its caller; the record stays out of the app's files.
        SystemLog::log("A log record of %@ bytes is too large for the link", {static_cast<long long>(record.message.size())});
    }
}

}  // namespace quillon::link
