#pragma once

#include <filesystem>

namespace quillon {

// The "archived" mark of a log file, kept on the file itself.
class ArchiveMarks {
public:
    struct State {
        bool archived = false;
        int error = 0;  // errno when the mark could not be read (ENOTSUP: no marks here)
    };

    virtual ~ArchiveMarks() = default;
    // 0, or the errno of the failure.
    virtual int mark(const std::filesystem::path& file) = 0;
    virtual State state(const std::filesystem::path& file) const = 0;
};

// The mark as the user extended attribute "user.quillon.archived".
class XattrArchiveMarks : public ArchiveMarks {
public:
    static constexpr const char* attributeName = "user.quillon.archived";
    int mark(const std::filesystem::path& file) override;
    State state(const std::filesystem::path& file) const override;
};

}  // namespace quillon
