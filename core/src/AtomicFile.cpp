#include "quillon/core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib/gstdio.h>

namespace quillon {
namespace {

namespace fs = std::filesystem;

bool fail(std::string* failure, const fs::path& path, int error) {
    if (failure) *failure = path.string() + ": " + std::strerror(error);
    return false;
}

// The file that a chain of symbolic links ends in; it may not exist yet.
bool resolveLinks(fs::path& path, std::string* failure) {
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::error_code error;
        const fs::path target = fs::read_symlink(path, error);
        if (error) return fail(failure, path, error.value());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return fail(failure, path, ELOOP);
}

}  // namespace

bool writeFileAtomically(const fs::path& path, std::string_view contents, std::string* failure, mode_t newFileMode) {
    fs::path target = path;
    if (!resolveLinks(target, failure)) return false;
    struct stat existing{};
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    if (replacing && !S_ISREG(existing.st_mode)) return fail(failure, target, S_ISDIR(existing.st_mode) ? EISDIR : EINVAL);

    // A short name of its own, so that the longest file names still fit.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string temporary = (folder / ".qtmp-XXXXXX").string();
    const int fd = g_mkstemp_full(temporary.data(), O_WRONLY | O_CLOEXEC, replacing ? 0600 : newFileMode);
    if (fd < 0) return fail(failure, folder, errno);
    int error = 0;
    // The mode of the file it replaces, whatever the umask.
    if (replacing && ::fchmod(fd, existing.st_mode & 07777) != 0) error = errno;
    while (!error && !contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else contents.remove_prefix(static_cast<std::size_t>(n));
    }
    // What replaces existing data is on disk before the rename.
    if (!error && replacing && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return fail(failure, target, error);
    }
    return true;
}

bool makeFolder(const fs::path& folder, std::string& failure) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            failure = partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

std::string readWholeFile(const fs::path& file) {
    // Plain reads: a stream throws when a read fails after the open (a
    // folder, the /proc entry of a process reaped meanwhile).
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            text.clear();
            break;
        }
    }
    ::close(fd);
    return text;
}

}  // namespace quillon
