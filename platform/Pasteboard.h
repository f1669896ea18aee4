#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quillon {

// The general pasteboard (the desktop's clipboard), plain text only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Replaces the contents; none leaves it empty.
    virtual void setText(const std::optional<std::string>& text) = 0;
    // The text it holds; none when it holds no text.
    virtual std::optional<std::string> text() = 0;

    // The process's pasteboard, as the process set it (ServiceNotSet before).
    static Pasteboard& general();
    static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

}  // namespace quillon
