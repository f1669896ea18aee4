// Put in front of the program under test with LD_PRELOAD: fsync(2) and
// fdatasync(2) first wait QUILLON_TEST_FSYNC_DELAY_MS milliseconds, so that
// a test can act while the program waits for its disk.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

void delay() {
    if (const char* ms = std::getenv("QUILLON_TEST_FSYNC_DELAY_MS")) ::usleep(static_cast<useconds_t>(std::atoi(ms)) * 1000);
}

}  // namespace

extern "C" {

int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    delay();
    return real(fd);
}

int fdatasync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fdatasync"));
    delay();
    return real(fd);
}

}
