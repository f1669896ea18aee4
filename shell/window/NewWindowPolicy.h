#pragma once

#include <string>

namespace quillon {

// What the pages of one shell web view may open: shell windows, and addresses
// in the desktop's default applications (links and forms that target a new
// window). The page process tells it what trusted contexts do; the engine
// tells nobody which frame asked. So a window is made only while a trusted
// context is inside window.open, and a link opens any address only when a
// trusted frame's link to it was clicked (a form: when a trusted frame sent
// one to that address, its query aside). Anything else comes from a frame
// that is not trusted: it opens no window, and opens an address only with a
// user gesture, only http(s), and at most one for each input event.
class NewWindowPolicy {
public:
    // A trusted context of the page is inside window.open, or has left it.
    void setTrustedOpening(bool opening) { trustedOpening_ = opening; }
    // A trusted frame's link to the address that targets another window was clicked.
    void trustedLinkClicked(std::string url) { trustedLink_ = std::move(url); }
    // A trusted frame sent a form that targets another window to the address
    // (without its query and fragment, which the form's fields replace).
    void trustedFormSent(std::string url) { trustedForm_ = withoutQuery(url); }
    // The user pressed a key or a pointer button on the view.
    void userInput() { inputUnused_ = true; }

    // Whether the engine may make a shell window for a script's request;
    // "New window refused: URL" is logged when not.
    bool mayCreateWindow(const std::string& url) const;
    // Whether an address that a link or form targets at a new window opens in
    // its default application; "Opening URL refused: URL" is logged when not.
    bool mayOpenInDefaultApplication(const std::string& url, bool userGesture, bool formSubmission = false);

private:
    static std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

    bool trustedOpening_ = false;
    std::string trustedLink_;
    std::string trustedForm_;
    bool inputUnused_ = false;
};

}  // namespace quillon
