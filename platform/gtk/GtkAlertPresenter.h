#pragma once

#include "quillon/core/AlertPresenter.h"

namespace quillon::gtk {

// Core's alerts as a GTK message dialog, run modally over the active window.
// The n-th button answers AlertPresenter::FirstButtonReturn + n; closing the
// dialog otherwise answers GTK's negative response.
class GtkAlertPresenter : public AlertPresenter {
public:
    long runModal(const Alert& alert) override;
};

}  // namespace quillon::gtk
