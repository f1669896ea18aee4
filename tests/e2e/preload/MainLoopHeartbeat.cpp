// Put in front of the program under test with LD_PRELOAD: in the app process
// (the program named "quillon"; every process it starts inherits the
// library), a source beats every 10 ms on the default main context, from
// before main() on. Each gap between two beats longer than 30 ms is appended
// to the file that QUILLON_TEST_HEARTBEAT names as a line
// "<monotonic time of the late beat, us> <gap, us>"; the first beat's line
// starts with "first" (its gap is the time from the library's start, the
// program's start-up before its loop first runs). At a normal exit the time
// since the last beat counts as one more gap, so that a loop held until the
// end (a quit that waits without it) is seen too.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

namespace {

constexpr guint kBeatMs = 10;
constexpr gint64 kNotedGapUs = 30000;

gint64 lastBeat = 0;
bool firstBeat = true;

void note(const char* line) {
    const char* path = std::getenv("QUILLON_TEST_HEARTBEAT");
    if (!path) return;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line, std::strlen(line));
    ::close(fd);
}

bool beating = false;

gboolean beat(gpointer) {
    const gint64 now = g_get_monotonic_time();
    const gint64 gap = now - lastBeat;
    lastBeat = now;
    if (firstBeat || gap > kNotedGapUs) {
        char line[96];
        std::snprintf(line, sizeof line, "%s%lld %lld\n", firstBeat ? "first " : "", static_cast<long long>(now),
                      static_cast<long long>(gap));
        note(line);
    }
    firstBeat = false;
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void startBeating() {
    if (!std::getenv("QUILLON_TEST_HEARTBEAT") || std::strcmp(program_invocation_short_name, "quillon") != 0) return;
    lastBeat = g_get_monotonic_time();
    beating = true;
    g_timeout_add(kBeatMs, beat, nullptr);
}

__attribute__((destructor)) void beatAtExit() {
    if (beating && !firstBeat) beat(nullptr);
}

}  // namespace
