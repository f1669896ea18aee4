#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillon {

class WindowController;

// The shell's entry point: reads the web configuration, opens the main window
// on the start page and keeps its controller for the life of the process.
class TessiroManager {
public:
    static TessiroManager& shared();

    // Locates the configuration by resource name (none: "./public/config"),
    // opens the main window on its "main" page with its "window" settings and
    // shows it.
    void initialize(const std::optional<std::string>& resourceName = std::nullopt);
    // The main window becomes the key window and comes to the front.
    void handleApplicationRepoen();

    std::optional<std::filesystem::path> configPath() const;
    void setConfigPath(std::optional<std::filesystem::path> path);
    std::shared_ptr<WindowController> windowController() const { return windowController_; }
    void setWindowController(std::shared_ptr<WindowController> controller) { windowController_ = std::move(controller); }

private:
    TessiroManager() = default;
    std::optional<std::filesystem::path> configPath_;
    std::shared_ptr<WindowController> windowController_;
};

}  // namespace quillon
