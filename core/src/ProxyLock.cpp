#include "ProxyLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "quillon/core/AtomicFile.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"

namespace quillon {

std::filesystem::path ProxyLock::file() {
    return std::filesystem::path(PathHelper::shared().applicationDirectory()) / "proxy.lock";
}

bool ProxyLock::acquire() {
    if (held()) return true;
    const auto path = file();
    std::string failure;
    if (!makeFolder(path.parent_path(), failure)) {
        Logger::error("The proxy lock cannot be made: %@", failure);
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        Logger::error("The proxy lock %@ cannot be opened: %@", path.string(), std::string(std::strerror(errno)));
        return false;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        Logger::error("The proxy lock %@ is not a regular file.", path.string());
        ::close(fd);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void ProxyLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace quillon
