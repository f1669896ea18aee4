/*
 * Keeps a file's archived mark as a one-byte extended attribute: mark writes it and state reads
 * it, each reporting the errno of a failure rather than throwing.
 */
#include "ArchiveMarks.h"

#include <cerrno>
#include <sys/xattr.h>

namespace quillon {

int XattrArchiveMarks::mark(const std::filesystem::path& file) {
    const char value = '1';
    return setxattr(file.c_str(), attributeName, &value, 1, 0) == 0 ? 0 : errno;
}

ArchiveMarks::State XattrArchiveMarks::state(const std::filesystem::path& file) const {
    char value = 0;
    if (getxattr(file.c_str(), attributeName, &value, 1) >= 0) return {true, 0};
    if (errno == ERANGE) return {true, 0};  // present, with a longer value
    if (errno == ENODATA) return {false, 0};
    return {false, errno};
}

}  // namespace quillon
