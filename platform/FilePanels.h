#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

// The open and save panels (file choosers). Both return at once; the answer
// comes later on the main thread, and a cancelled panel answers with none.
class FilePanels {
public:
    struct OpenOptions {
        bool files = false;
        bool directories = false;
        bool multiple = false;
        std::optional<std::vector<std::string>> allowedTypes;  // file-name extensions; none: every type
    };
    // Every field left none keeps the panel's default.
    struct SaveOptions {
        std::optional<std::string> title, prompt, message, filename;
        std::optional<std::string> directory;  // a folder path
        std::optional<bool> createDirs;
        std::optional<std::vector<std::string>> allowedTypes;
        std::uint64_t window = 0;  // the window controller whose window the panel is attached to; 0: none
    };
    struct SaveResult {
        std::string directory, filePath, filename;
    };
    using OpenHandler = std::function<void(std::optional<std::vector<std::string>> paths)>;
    using SaveHandler = std::function<void(std::optional<SaveResult> result)>;
    // Closes the panel while it is up, which answers it as cancelled;
    // nothing once it has answered. May be empty where panels cannot be closed.
    using Close = std::function<void()>;

    virtual ~FilePanels() = default;
    virtual Close runOpenPanel(const OpenOptions& options, OpenHandler done) = 0;
    virtual Close runSavePanel(const SaveOptions& options, SaveHandler done) = 0;

    // The process's panels, as the process set them (ServiceNotSet before).
    static FilePanels& shared();
    static void setShared(std::shared_ptr<FilePanels> panels);
};

}  // namespace quillon
