#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace quillon {

// The "titlebar" settings of the main window, defaults filled in.
struct TitlebarSettings {
    bool visible = false;
    bool draggable = false;
    int height = 22;  // drag strip height in points, truncated toward zero
};

// The "window" settings of the main window. An empty optional is a key that is
// absent or holds a value of the wrong type.
struct WindowSettings {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> minWidth;
    std::optional<double> minHeight;
    std::optional<double> maxWidth;
    std::optional<double> maxHeight;
    std::optional<std::string> title;
    std::optional<std::string> position;
    std::optional<bool> opaque;
    std::optional<double> alpha;
    std::optional<bool> scrollable;
    TitlebarSettings titlebar;

    // Minimum and maximum sizes apply only when both of their keys are there.
    std::optional<std::pair<double, double>> minSize() const;
    std::optional<std::pair<double, double>> maxSize() const;
    bool centered() const { return position == "center"; }
};

// The web interface's configuration file ("./public/config" of type "json"
// among the resources): start page, plugin globals and main-window settings.
// A missing, non-UTF-8 or malformed file, or one whose top level is not an
// object, reads as an empty configuration.
class WebConfig {
public:
    static constexpr std::string_view defaultResourceName = "./public/config";
    static constexpr std::string_view defaultMain = "public/index.html";

    // The configuration file of the main bundle, or none.
    static std::optional<std::filesystem::path> locate(std::string_view resourceName = defaultResourceName);

    // Reads and parses the file. Every read of a malformed file writes the
    // JSON error line to the system log once.
    static WebConfig read(const std::optional<std::filesystem::path>& path);
    static WebConfig parse(std::string_view text);

    WebConfig() = default;

    // Whether a configuration object was read at all.
    bool present() const { return present_; }
    // The whole configuration object (empty when none was read).
    const nlohmann::json& settings() const { return object_; }

    // The start page as a URL reference: "main", or "public/index.html".
    std::string main() const;
    // Page global name to command class name; entries whose class name is not
    // a text are left out.
    std::map<std::string, std::string> plugins() const;
    WindowSettings window() const;

private:
    bool present_ = false;
    nlohmann::json object_ = nlohmann::json::object();
};

// The platform's readings of a stored value: a number from a number, a
// Boolean or a text holding a number; a Boolean from a Boolean, a number
// (non-zero is true) or a text. Null, objects and arrays give no value.
std::optional<double> numberReading(const nlohmann::json& value);
std::optional<bool> booleanReading(const nlohmann::json& value);

}  // namespace quillon
