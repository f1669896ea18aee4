#pragma once

#include "platform/Workspace.h"

namespace quillon {

// Opens an address with the default application that GIO knows for it.
class GioWorkspace : public Workspace {
public:
    bool openURL(const std::string& url) override;
};

}  // namespace quillon
