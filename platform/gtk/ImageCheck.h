#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <tuple>

namespace quillon::gtk {

// Whether a file holds an image that the desktop's image loaders (gdk-pixbuf)
// read. PNG and JPEG, whose loaders are part of the library, are read in this
// process; any other format in a short-lived child process (the helper,
// lib/quillon-image-check in the bundle), so that a loader such as the SVG
// renderer, several MiB once loaded, does not stay in a long-lived process
// for one check. Both give the same answer: without a helper, or when it
// cannot start, every format is read here. A file that the helper does not
// live through is no image. Answers are kept per version of a file (its
// identity, size and change time), so that a page that switches between a
// few images starts no process after the first of each; copies of a check
// share what it knows. Main thread only.
class ImageCheck {
public:
    explicit ImageCheck(std::filesystem::path helper = {});
    bool isImage(const std::filesystem::path& file) const;

private:
    bool askHelper(const std::filesystem::path& file) const;
    using Version = std::tuple<std::string, dev_t, ino_t, off_t, long, long>;
    std::filesystem::path helper_;
    std::shared_ptr<std::map<Version, bool>> known_ = std::make_shared<std::map<Version, bool>>();
};

}  // namespace quillon::gtk
