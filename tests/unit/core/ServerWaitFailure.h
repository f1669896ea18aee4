#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "TestEnvironment.h"

namespace quillon::test {

// Makes the next wait of the PAC server on the port fail, and waits until
// `ended` holds. poll(2) refuses more descriptors than RLIMIT_NOFILE allows
// (EINVAL), so the limit drops to 1 while a connection wakes the server. The
// limit is the whole process's: for a process of its own (a death test).
inline bool failServerWait(std::uint16_t port, const std::function<bool()>& ended) {
    const int waker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 1;
    setrlimit(RLIMIT_NOFILE, &low);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(waker, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const bool result = waitUntil(ended);
    setrlimit(RLIMIT_NOFILE, &saved);
    close(waker);
    return result;
}

}  // namespace quillon::test
