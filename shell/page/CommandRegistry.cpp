#include "shell/page/CommandRegistry.h"

namespace quillon {

CommandRegistry& CommandRegistry::shared() {
    static CommandRegistry* registry = new CommandRegistry();  // used by static registrations
    return *registry;
}

const CommandRegistry::Entry* CommandRegistry::find(const std::string& className) const {
    auto it = entries_.find(className);
    return it == entries_.end() ? nullptr : &it->second;
}

script::Value CommandRegistry::make(const std::string& className,
                                    const std::shared_ptr<WindowControllerHandle>& controller,
                                    const script::Context& context) const {
    const Entry* entry = find(className);
    if (!entry || !entry->makeWithWindowController) return script::Value();
    return entry->wrap(context, entry->makeWithWindowController(controller));
}

}  // namespace quillon
