#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "quillon/core/Format.h"

namespace quillon {

// The process's system log (syslog(3), collected by journald). The fixed lines
// that bypass Logger go here through write(); Logger's system-log sink too.
class SystemLog {
public:
    enum class Type { Debug, Info, Default, Error };

    static void write(Type type, std::string_view message);
    // The platform's NSLog: a line of the default type.
    static void log(std::string_view message) { write(Type::Default, message); }
    static void log(std::string_view format, std::initializer_list<FormatArg> args) {
        write(Type::Default, formatString(format, args));
    }

    // The text with each NUL written as \0, so that a line is kept whole
    // where it goes as a C string; both sinks of the log write it so.
    static std::string escapeNul(std::string_view message);

    // Tests observe the system log through a sink of their own; an empty
    // function puts syslog(3) back.
    using Sink = std::function<void(Type, std::string_view)>;
    static void setSink(Sink sink);
};

}  // namespace quillon
