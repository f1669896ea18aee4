/*
 * Looks up the registered command classes by name and makes one object, with its script value, for
 * a controller.
 */
#include "shell/page/CommandRegistry.h"

namespace quillon {

CommandRegistry& CommandRegistry::shared() {
    // Made on first use and never freed, so static registrations find it whatever the order of
    // static set-up, and it stays valid at exit.
    static CommandRegistry* registry = new CommandRegistry();  // used by static registrations
    return *registry;
}

const CommandRegistry::Entry* CommandRegistry::find(const std::string& className) const {
    auto it = entries_.find(className);
    return it == entries_.end() ? nullptr : &it->second;
}

std::pair<std::shared_ptr<Command>, script::Value> CommandRegistry::makeObject(
    const std::string& className, const std::shared_ptr<WindowControllerHandle>& controller,
    const script::Context& context) const {
    const Entry* entry = find(className);
    // A class with no controller initialiser gives the same empty pair as an unknown name.
    if (!entry || !entry->makeWithWindowController) return {};
    std::shared_ptr<Command> object = entry->makeWithWindowController(controller);
    return {object, entry->wrap(context, object)};
}

}  // namespace quillon
