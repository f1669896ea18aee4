#pragma once

#include <set>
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
// user gesture, only http(s), and at most one for each press of a key or a
// pointer button on the view (a key held down repeats no press).
//
// All of it is what one page process said or was given: when that process
// ends, reset() forgets it.
class NewWindowPolicy {
public:
    // A trusted context of the page is inside window.open, or has left it.
    void setTrustedOpening(bool opening) { trustedOpening_ = opening; }
    // A trusted frame's link to the address that targets another window was clicked.
    void trustedLinkClicked(std::string url) { trustedLink_ = std::move(url); }
    // A trusted frame sent a form that targets another window to the address
    // (without its query and fragment, which the form's fields replace).
    void trustedFormSent(std::string url) { trustedForm_ = withoutQuery(url); }
    // The user pressed a pointer button on the view.
    void buttonPressed() { inputUnused_ = true; }
    // A key went down on the view (its hardware code); a key that is down
    // already repeats, which is no new press.
    void keyPressed(unsigned key);
    void keyReleased(unsigned key) { keysDown_.erase(key); }
    // The view lost the keyboard: its keys go up for it.
    void keyboardLost() { keysDown_.clear(); }
    // The page process ended: nothing it said holds for the next one.
    void reset();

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
    std::set<unsigned> keysDown_;
};

}  // namespace quillon
