#pragma once

#include <memory>
#include <string>

namespace quillon {

// Opens addresses with the desktop's default application.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual bool openURL(const std::string& url) = 0;

    static Workspace& shared();
    static void setShared(std::shared_ptr<Workspace> workspace);
};

}  // namespace quillon
