#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <gtk/gtk.h>

#include "platform/DockTile.h"
#include "platform/FilePanels.h"
#include "platform/Pasteboard.h"

namespace quillon::gtk {

// The desktop's clipboard (GtkClipboard, plain text).
class GtkPasteboard : public Pasteboard {
public:
    // How long reading waits for the clipboard's owner, which may hang.
    static constexpr int kReadTimeoutMs = 5000;

    void setText(const std::optional<std::string>& text) override;
    // None also when the owner has not answered within kReadTimeoutMs.
    std::optional<std::string> text() override;
};

// The badge of the launcher entry: kept here, and a numeric badge published
// with the launcher-entry D-Bus API (com.canonical.Unity.LauncherEntry), which
// docks and panels show as a count on the application's icon.
class LauncherEntryDockTile : public DockTile {
public:
    // The application's desktop entry, e.g. "org.example.App.desktop".
    explicit LauncherEntryDockTile(std::string desktopId);
    void setBadgeLabel(const std::optional<std::string>& label) override;
    std::optional<std::string> badgeLabel() const override;

    // The count that a label shows; none for a label that starts with no number.
    static std::optional<std::int64_t> countOf(const std::string& label);

private:
    std::string appURI_;
    mutable std::mutex mutex_;
    std::optional<std::string> label_;
};

// Open and save panels as GTK's file chooser dialogs, shown without
// blocking: they can show a message, keep a panel open that has nothing to
// choose yet, and be modal to their own window only, which the desktop
// portal's chooser cannot.
class NativeFilePanels : public FilePanels {
public:
    // Finds the window of a window controller, for the save panel.
    using WindowLookup = std::function<GtkWindow*(std::uint64_t controller)>;
    explicit NativeFilePanels(WindowLookup lookup = {}) : lookup_(std::move(lookup)) {}
    Close runOpenPanel(const OpenOptions& options, OpenHandler done) override;
    Close runSavePanel(const SaveOptions& options, SaveHandler done) override;

private:
    WindowLookup lookup_;
};

}  // namespace quillon::gtk
