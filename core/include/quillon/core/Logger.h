#pragma once

#include <string>
#include <string_view>

#include "quillon/core/Format.h"

namespace quillon {

// The levelled logging front of the whole program. verbose to warning return
// at once; error returns only after every sink has taken the line.
class Logger {
public:
    enum Flag : int { Error = 1, Warning = 2, Info = 4, Debug = 8, Verbose = 16 };

    // Adds the system-log sink and the rolling-file sink; once per process.
    static void setupLogger();
    // The log folder, created with its parents when missing.
    static std::string logDirectoryPath();

    static void verbose(std::string_view message);
    static void debug(std::string_view message);
    static void info(std::string_view message);
    static void warning(std::string_view message);
    static void error(std::string_view message);

    // Formatted variants: "%@", "%d", "%lld", "%s", "%%" as the platform formats them.
    template <typename... A> requires(sizeof...(A) > 0)
    static void verbose(std::string_view format, const A&... args) { verbose(formatString(format, {FormatArg(args)...})); }
    template <typename... A> requires(sizeof...(A) > 0)
    static void debug(std::string_view format, const A&... args) { debug(formatString(format, {FormatArg(args)...})); }
    template <typename... A> requires(sizeof...(A) > 0)
    static void info(std::string_view format, const A&... args) { info(formatString(format, {FormatArg(args)...})); }
    template <typename... A> requires(sizeof...(A) > 0)
    static void warning(std::string_view format, const A&... args) { warning(formatString(format, {FormatArg(args)...})); }
    template <typename... A> requires(sizeof...(A) > 0)
    static void error(std::string_view format, const A&... args) { error(formatString(format, {FormatArg(args)...})); }

    // Waits until every line handed over so far has reached the sinks.
    static void flush();
};

}  // namespace quillon
