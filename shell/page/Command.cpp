/*
 * Constructors of command objects, and a class name that typeid takes from the most derived type.
 */
#include "shell/page/Command.h"

#include <typeinfo>

#include "shell/page/WindowControllerHandle.h"

namespace quillon {

Command::Command(const std::shared_ptr<WindowControllerHandle>& windowController)
    : windowController_(windowController) {
    // The web view is read once, here; a later view of the controller reaches the object only
    // through setWebView.
    if (windowController) webView_ = windowController->webView();
}

Command::Command(const script::Context& context) : jsContext_(context) {}

std::string Command::exportName() const {
    return script::detail::defaultClassName(typeid(*this));
}

}  // namespace quillon
