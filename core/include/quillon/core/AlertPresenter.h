#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quillon {

// A modal alert as Core asks for one: a message, an informative text below it
// and its buttons, the first one being the default.
struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttonTitles;
};

// The app process's alert service. Core only asks; the app process installs
// the real one (a GTK dialog), tests a scripted one.
class AlertPresenter {
public:
    // The answer for the first button; the n-th button answers FirstButtonReturn + n.
    static constexpr long FirstButtonReturn = 1000;

    virtual ~AlertPresenter() = default;

    // Shows the alert and blocks until it is answered. Any other value than a
    // button's answer means the alert went away without one.
    virtual long runModal(const Alert& alert) = 0;

    // The presenter in use; none until the app process installs one.
    static void setShared(std::shared_ptr<AlertPresenter> presenter);
    static std::shared_ptr<AlertPresenter> shared();
};

}  // namespace quillon
