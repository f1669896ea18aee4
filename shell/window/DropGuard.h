#pragma once

#include <string>
#include <vector>

namespace quillon {

// Keeps a drop onto a shell web view from navigating or running anything.
// It is decided at the drop, on the drag's data, before the engine has it:
// the engine gets the files of the drag (as file addresses written here) and
// its plain text, nothing else. No link, of whatever scheme or spelling, a
// browser's link, markup or another page's data reaches it, so nothing that
// the engine would load or run is left but the files. A dropped file that no
// handler of the page took the engine loads in the main frame: that one
// navigation is refused by the file addresses handed over, which the engine
// spells as they were given. Files still reach the page's handlers, and text
// fields keep their editing drop.
class DropGuard {
public:
    // The files of a URI list: local file addresses that decode strictly to
    // a path. Everything else in it is refused.
    struct Files {
        std::vector<std::string> paths;
        std::vector<std::string> addresses;  // each path's file address, as written here
        std::vector<std::string> refused;
    };
    static Files filesOf(const std::vector<std::string>& uris);

    // A drag moves over the view; after a drop, this is the next drag.
    void moved();
    // File addresses handed to the engine, as the engine writes them.
    void handedOver(const std::vector<std::string>& addresses);
    // The drag was dropped on the view.
    void dropped();
    // Whether a navigation to the address is the one that the drop started:
    // the first one to a file handed over after the drop is, also when a
    // handler of the page saw the drop (one that did not cancel it leaves the
    // engine to load it).
    bool startedByDrop(const std::string& url);
    // The page process ended: what it was dragged goes with it.
    void reset();

private:
    std::vector<std::string> addresses_;
    bool dropped_ = false;
};

}  // namespace quillon
