#pragma once

#include <string>
#include <vector>

namespace quillon {

// Keeps a shell window's main frame on the interface: a main frame that shows
// the interface takes a document from outside it only for an address that a
// trusted context asked for, by a click on a trusted frame's link (the
// user's, or the frame's own script's: the page process says so). The engine
// names no initiator of a navigation, so a trusted script's other ways of
// leaving (location, forms, history) count as not asked. A frame of another
// origin cannot take the main frame away, by a navigation of the top or by a
// history move, which are navigations like the others. A main frame that
// shows another page (a window that the interface opened on one) goes where
// its page takes it.
//
// What the page process said ends with it (reset()).
class MainFrameGuard {
public:
    // A trusted frame's link to the address was clicked.
    void asked(const std::string& url);
    // The main frame now shows a document; whether it is the interface's.
    void committed(bool interface) { showsInterface_ = interface; }
    // Whether the main frame may take the document of the address, of the
    // interface or not; an address that was asked for is allowed once.
    // "Navigation away from the interface refused: URL" is logged when not.
    bool mayShow(const std::string& url, bool interface);
    void reset() { *this = MainFrameGuard(); }

private:
    std::vector<std::string> asked_;
    bool showsInterface_ = false;
};

}  // namespace quillon
