/*
 * Owns the one status item of the process. setupMenu builds it with an icon and a two-entry menu
 * whose actions capture this controller. The controller is created once and never deleted, so
 * those captured pointers outlive every menu.
 */
#include "app/delegate/StatusMenuController.h"

#include "platform/Application.h"
#include "quillon/core/Bundle.h"

namespace quillon {

StatusMenuController& StatusMenuController::shared() {
    static StatusMenuController* controller = new StatusMenuController();  // lives as long as the process
    return *controller;
}

void StatusMenuController::setupMenu() {
    auto item = StatusBar::system().statusItemWithLength(StatusBar::kVariableLength);
    // The image "ic_menu" of the resources, drawn in the panel's colours.
    auto image = Bundle::main()->pathForResource("ic_menu", "svg");
    // An SVG icon is preferred and a PNG is the fallback; the second argument tells whether either
    // resource was found.
    if (!image) image = Bundle::main()->pathForResource("ic_menu", "png");
    item->setImage(image, image.has_value());
    item->setMenu({
        {kShowWindowTitle, "", [this] { showWindow(); }},
        {kQuitTitle, "", [this] { quitApplication(); }},
    });
    // Replacing item_ releases the previously kept item, unless something else still holds it.
    item_ = std::move(item);
}

void StatusMenuController::quitApplication() { Application::shared().terminate(); }

void StatusMenuController::showWindow() {
    Application& application = Application::shared();
    application.activateIgnoringOtherApps();
    application.orderFrontFirstWindow();
}

}  // namespace quillon
