#pragma once

#include "platform/link/Link.h"
#include "quillon/core/LogFacility.h"

namespace quillon::link {

// The page process's only log sink: every record goes over the link to the
// app's sinks. An error waits for the app's acknowledgement; the other
// levels do not.
class LinkLogSink : public LogSink {
public:
    explicit LinkLogSink(LinkClient& link) : link_(link) {}
    void write(const LogRecord& record) override;

private:
    LinkClient& link_;
};

}  // namespace quillon::link
