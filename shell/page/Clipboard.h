#pragma once

#include <optional>
#include <string>

#include "shell/page/Command.h"

namespace quillon {

// `Clipboard`: plain text on the desktop's clipboard (the app process's
// pasteboard service).
class Clipboard : public Command {
public:
    using Command::Command;
    static void describe(script::ClassBuilder<Clipboard>& c) {
        c.name("Clipboard");
        c.method("copy:", &Clipboard::copy);
        c.method("paste", &Clipboard::paste);
    }
    // A missing text leaves the clipboard empty.
    void copy(std::optional<std::string> text);
    // "" when the clipboard holds no text.
    std::string paste();
};

// `Dock`: the badge of the application's launcher entry.
class Dock : public Command {
public:
    using Command::Command;
    static void describe(script::ClassBuilder<Dock>& c) {
        c.name("Dock");
        c.method("addBadge:", &Dock::addBadge);
        c.method("removeBadge", &Dock::removeBadge);
        c.property("badge", &Dock::badge);
    }
    void addBadge(std::optional<std::string> label);
    void removeBadge();
    std::optional<std::string> badge() const;
};

}  // namespace quillon
