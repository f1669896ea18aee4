#include "shell/page/StatusItem.h"

#include <cmath>

#include "quillon/script/Class.h"
#include "shell/common/ResourcePath.h"
#include "shell/page/CommandRegistry.h"
#include "shell/page/Event.h"
#include "shell/page/Menu.h"
#include "shell/page/WebViewHandle.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(StatusItem);

namespace {

script::Value option(const script::Value& options, const char* key) {
    if (!options.isObject()) return {};
    return options.property(key);
}

// An image among the resources; none when the option is missing or names no file.
std::optional<std::filesystem::path> imageOption(const script::Value& options, const char* key) {
    const script::Value path = option(options, key);
    if (path.isNullish()) return std::nullopt;
    return bundleResourcePath(path.toString());
}

}  // namespace

StatusItem::StatusItem(const std::shared_ptr<WindowControllerHandle>& windowController) : Command(windowController) {
    setMenu(script::Value());
}

void StatusItem::createItem(const script::Value& options, const script::Value& callback) {
    const script::Value title = option(options, "title");
    const script::Value fontSize = option(options, "titleFontSize");
    if (!callback.isUndefined()) callback_ = callback;
    if (!fontSize.isNullish() && std::isfinite(fontSize.toNumber())) titleFontSize_ = fontSize.toNumber();
    const auto image = imageOption(options, "image");
    const auto alternateImage = imageOption(options, "alternateImage");

    // The item held before leaves the status area with its last reference.
    statusItem_ = StatusBar::system().statusItemWithLength(StatusBar::kVariableLength);
    if (!title.isNullish()) setTitle(title);
    statusItem_->setImage(image, false);
    statusItem_->setAlternateImage(alternateImage);
    // The item lives only as long as this object.
    statusItem_->setAction([this] { itemClicked(); });
}

void StatusItem::setMenu(const script::Value& menu) {
    menu_ = menu;
    if (!statusItem_) return;
    const auto wrapper = script::unwrap<Menu>(menu);
    statusItem_->attachMenu(wrapper ? wrapper->menuId() : 0);
}

void StatusItem::setTitle(const script::Value& title) {
    if (title.isNullish()) return;
    title_ = title.toString();
    if (statusItem_) statusItem_->setTitle(*title_, titleFontSize_.value_or(0));
}

void StatusItem::itemClicked() {
    if (callback_) {
        // A callback that is no function does nothing; its result is ignored.
        if (callback_.value().isFunction()) callback_.value().call();
        return;
    }
    if (auto view = webView()) Event::triggerEvent("statusItemClick", view->mainFrameContext());
}

}  // namespace quillon
