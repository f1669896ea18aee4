#include "platform/link/LinkLogSink.h"

#include "quillon/core/Logger.h"

namespace quillon::link {

void LinkLogSink::write(const LogRecord& record) {
    const nlohmann::json arguments = {{"level", record.flag}, {"message", record.message}};
    if (record.flag == Logger::Error)
        link_.call("log", arguments);
    else
        link_.send("log", arguments);
}

}  // namespace quillon::link
