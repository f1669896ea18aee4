#pragma once

#include <string>
#include <vector>

namespace quillon {

// Keeps a drop onto a shell web view from navigating. The engine loads a
// dropped address that no handler of the page took (in the main frame, from
// whatever element or frame was under the pointer); the navigation that the
// drop started is refused by its address, whatever frame it is for. Files
// still reach the page's handlers, and text fields keep their editing drop:
// neither navigates.
class DropGuard {
public:
    // A drag moves over the view; after a drop, this is the next drag.
    void moved();
    // Addresses that the drag offers (its URI list, its text), as the engine
    // writes them.
    void offered(const std::vector<std::string>& addresses);
    // The drag was dropped on the view.
    void dropped();
    // Whether a navigation to the address is the one that the drop started:
    // the first one after the drop is, also when a handler of the page saw
    // the drop (one that did not cancel it leaves the engine to load it).
    bool startedByDrop(const std::string& url);

private:
    void reset();

    std::vector<std::string> addresses_;
    bool dropped_ = false;
};

}  // namespace quillon
