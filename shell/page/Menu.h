#pragma once

#include <memory>

#include <nlohmann/json.hpp>

#include "shell/page/Command.h"

namespace quillon {

// `Tessiro.Menu`, one per shell window, made for the context in which it was
// first needed. Only what the context set-up needs so far.
class Menu : public Command {
public:
    explicit Menu(script::Context context) : Command(std::move(context)) {}
    static std::shared_ptr<Menu> menuWithContext(const script::Context& context) {
        return std::make_shared<Menu>(context);
    }
    static void describe(script::ClassBuilder<Menu>& c) { c.name("Menu"); }
};

class MenuItem {
public:
    static void hostEvent(const nlohmann::json&) {}
};

}  // namespace quillon
