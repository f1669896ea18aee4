/*
 * Decides whether a file is an image that gdk-pixbuf reads, checking PNG and JPEG here and sending
 * any other format to a helper process whose answers are cached. The cache is keyed on the file's
 * path, device, inode, size and change time, so an edited or replaced file is asked about again.
 */
#include "platform/gtk/ImageCheck.h"

#include <array>
#include <cstring>
#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include "quillon/core/SystemLog.h"

namespace quillon::gtk {
namespace {

// What is kept at most; a page does not cycle through more images than this.
constexpr std::size_t kKeptAnswers = 64;

bool readsHere(const std::filesystem::path& file) {
    return gdk_pixbuf_get_file_info(file.c_str(), nullptr, nullptr) != nullptr;
}

// Whether the file starts as a PNG or a JPEG file does; anything else may
// need a loader module.
bool builtInFormat(const std::filesystem::path& file) {
    // The buffer starts zeroed, so a file shorter than eight bytes, or one that cannot be opened,
    // matches neither signature and goes to the helper.
    std::array<char, 8> head{};
    std::ifstream(file, std::ios::binary).read(head.data(), head.size());
    return std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8) == 0 || std::memcmp(head.data(), "\xff\xd8\xff", 3) == 0;
}

}  // namespace

ImageCheck::ImageCheck(std::filesystem::path helper) : helper_(std::move(helper)) {}

bool ImageCheck::isImage(const std::filesystem::path& file) const {
    if (helper_.empty() || builtInFormat(file)) return readsHere(file);
    struct stat status {};
    // A file that cannot be stat'ed has no version to key on, so its answer is not cached.
    if (::stat(file.c_str(), &status) != 0) return askHelper(file);
    const Version version{file.string(), status.st_dev, status.st_ino, status.st_size, status.st_ctim.tv_sec,
                          status.st_ctim.tv_nsec};
    if (auto known = known_->find(version); known != known_->end()) return known->second;
    const bool image = askHelper(file);
    // When the cache is full, all entries are dropped, not just one; the 65th new version starts
    // again from an empty map.
    if (known_->size() >= kKeptAnswers) known_->clear();
    known_->emplace(version, image);
    return image;
}

bool ImageCheck::askHelper(const std::filesystem::path& file) const {
    const char* argv[] = {helper_.c_str(), file.c_str(), nullptr};
    int status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, nullptr,
                      nullptr, &status, &error)) {
        SystemLog::log("Image check in this process: %@", {error->message});
        g_error_free(error);
        return readsHere(file);
    }
    // Only a normal exit with status 0 counts as an image; a crash or a nonzero exit counts as no
    // image.
    return g_spawn_check_wait_status(status, nullptr);
}

}  // namespace quillon::gtk
