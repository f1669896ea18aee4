#pragma once

#include <string>
#include <vector>

#include "shell/page/Command.h"

namespace quillon {

// `File`: the page reads and writes UTF-8 text and JSON files and tests
// whether a path exists. Runs in the page process: it needs no display and
// no state of the app. Writes are atomic; errors are not reported.
class File : public Command {
public:
    explicit File(const std::shared_ptr<WindowControllerHandle>& windowController);
    File() : File(nullptr) {}

    static void describe(script::ClassBuilder<File>& c) {
        c.name("File");
        c.method("writeFile:withData:andType:", &File::writeFile, "write");
        c.method("exists:", &File::exists, "exists");
        c.method("readFile:ofType:", &File::readFile, "read");
    }

    void writeFile(const std::string& path, script::Value data, const std::string& type);
    bool exists(const std::string& path) const;
    script::Value readFile(const std::string& path, const std::string& type) const;

    const std::vector<std::string>& acceptedTypes() const { return acceptedTypes_; }
    void setAcceptedTypes(std::vector<std::string> types) { acceptedTypes_ = std::move(types); }

private:
    bool accepts(const std::string& type) const;
    std::vector<std::string> acceptedTypes_;
};

}  // namespace quillon
