// Put in front of the program under test with LD_PRELOAD: syslog(3) writes
// each line, as "<priority> <message>", to the file that QUILLON_TEST_SYSLOG
// names instead of the system log.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex lineMutex;

void writeLine(int priority, const char* format, va_list args) {
    const char* path = std::getenv("QUILLON_TEST_SYSLOG");
    if (!path) return;
    std::lock_guard lock(lineMutex);
    FILE* out = std::fopen(path, "a");
    if (!out) return;
    std::fprintf(out, "%d ", priority);
    std::vfprintf(out, format, args);
    std::fputc('\n', out);
    std::fclose(out);
}

}  // namespace

extern "C" {

void vsyslog(int priority, const char* format, va_list args) { writeLine(priority, format, args); }

void __vsyslog_chk(int priority, int, const char* format, va_list args) { writeLine(priority, format, args); }

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(priority, format, args);
    va_end(args);
}

void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(priority, format, args);
    va_end(args);
}

}
