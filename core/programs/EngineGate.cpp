// The engine's gate: started in the engine's place, it waits until the
// program has put its process id on record, then becomes the engine (the same
// process: its id and start time stay). When the program ends first, the
// gate reads the end of its standard input and ends without starting
// anything, so that no engine outlives a program that never recorded it.
//
//   quillon-engine-gate ENGINE [ARGUMENT...]
//
// The byte 'r' on standard input releases it; the engine then gets
// /dev/null as its standard input and its own path as argv[0].
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 2) return 125;
    char byte = 0;
    ssize_t n;
    do n = ::read(STDIN_FILENO, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1 || byte != 'r') return 125;

    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) return 125;
    ::close(null);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "quillon-engine-gate: cannot start %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
