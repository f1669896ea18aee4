#include "shell/page/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <glib.h>
#include <glib/gstdio.h>

#include "quillon/core/AtomicFile.h"
#include "quillon/core/SystemLog.h"
#include "quillon/script/Class.h"
#include "shell/common/Json.h"
#include "shell/page/CommandRegistry.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(File);

namespace {

// The contents of a regular file; none for anything else, which is never
// waited for (opening a FIFO for reading would block until a writer comes).
std::optional<std::string> readRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<std::string> contents;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        contents.emplace();
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) contents.reset();
            if (n <= 0) break;
            contents->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return contents;
}

// A path with a NUL in it names no file: the system would read it cut short,
// as another path.
bool isPath(const std::string& path) { return path.find('\0') == std::string::npos; }

}  // namespace

File::File(const std::shared_ptr<WindowControllerHandle>& windowController)
    : Command(windowController), acceptedTypes_{"string", "json", "image"} {}

bool File::accepts(const std::string& type) const {
    return std::find(acceptedTypes_.begin(), acceptedTypes_.end(), type) != acceptedTypes_.end();
}

void File::writeFile(const std::string& path, script::Value data, const std::string& type) {
    if (!accepts(type) || !isPath(path)) return;
    if (type == "string") {
        writeFileAtomically(path, data.toString());
    } else if (type == "json") {
        // The object's enumerable properties as a dictionary: an array's
        // indices become its keys.
        if (!data.isObject()) return;
        std::optional<nlohmann::json> plain = data.toPlainJSON();
        if (!plain) {
            SystemLog::log("NSDictionary JSONString error: %@", {"Invalid type in JSON write (a date or a number that is not finite)"});
            return;
        }
        nlohmann::json value = std::move(*plain);
        if (value.is_array()) {
            nlohmann::json dictionary = nlohmann::json::object();
            for (std::size_t i = 0; i < value.size(); ++i) dictionary[std::to_string(i)] = value[i];
            value = std::move(dictionary);
        }
        if (!value.is_object()) return;
        if (auto text = JSONString(value)) writeFileAtomically(path, *text);
    }
}

bool File::exists(const std::string& path) const {
    return isPath(path) && g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

script::Value File::readFile(const std::string& path, const std::string& type) const {
    auto context = script::Context::current();
    auto undefined = script::Value::undefined(context);
    if (!accepts(type) || !exists(path) || (type != "string" && type != "json")) return undefined;
    // Text longer than a script string holds is refused before it is read.
    GStatBuf status;
    if (g_stat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_size) > script::Value::kMaxTextBytes)
        return undefined;
    const std::optional<std::string> contents = readRegularFile(path);
    if (!contents) return undefined;
    const std::string& text = *contents;
    if (!isValidUTF8(text)) return undefined;
    if (type == "string") return script::Value::string(context, text);
    auto object = JSONObject(text);
    return object ? script::Value::fromJSON(context, *object) : undefined;
}

}  // namespace quillon
