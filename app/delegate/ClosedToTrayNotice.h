#pragma once

namespace quillon {

// Closing the main window only hides it: the program keeps running in the
// tray. The first time ever, a notification says so and how to come back or
// quit; the defaults remember that it was said.
class ClosedToTrayNotice {
public:
    static constexpr const char* kDefaultsKey = "ClosedToTrayNoticeShown";

    // Called on every close of the main window.
    static void windowClosed();
};

}  // namespace quillon
