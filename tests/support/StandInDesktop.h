#pragma once

// A desktop whose proxy settings live in files, for the helper tool to
// change instead of the real ones: tests/fixtures/proxy/stateful_desktop_tool
// as gsettings, kreadconfig5, kwriteconfig5 and dbus-send in a folder that
// goes first in PATH. It starts with a user's own manual proxy.
#include <filesystem>
#include <map>
#include <string>

#include "TestEnvironment.h"

namespace quillon::test {

class StandInDesktop {
public:
    explicit StandInDesktop(std::filesystem::path bin) : bin_(std::move(bin)) {
        std::filesystem::create_directories(bin_);
        for (auto tool : {"gsettings", "kreadconfig5", "kwriteconfig5", "dbus-send"})
            std::filesystem::copy_file(fixture("proxy/stateful_desktop_tool"), bin_ / tool);
        for (const auto& [key, value] : users()) set(key, value);
    }

    // The user's own settings, "<schema or file/group>/<key>" to value.
    static std::map<std::string, std::string> users() {
        return {{"org.gnome.system.proxy/mode", "'manual'"},
                {"org.gnome.system.proxy.http/host", "'proxy.example'"},
                {"org.gnome.system.proxy.http/port", "8080"},
                {"kioslaverc/Proxy Settings/ProxyType", "1"},
                {"kioslaverc/Proxy Settings/httpProxy", "http://proxy.example 8080"}};
    }

    const std::filesystem::path& bin() const { return bin_; }
    // The PATH under which the tools are found first.
    std::string path() const { return bin_.string() + ":/usr/bin:/bin"; }
    // Every setting there is now.
    std::map<std::string, std::string> settings() const {
        std::map<std::string, std::string> now;
        const auto state = bin_ / "state";
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(state, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file()) {
                std::string value = readFile(it->path());
                if (!value.empty()) value.pop_back();
                now[std::filesystem::relative(it->path(), state).string()] = value;
            }
        return now;
    }
    void set(const std::string& key, const std::string& value) const { writeFile(bin_ / "state" / key, value + "\n"); }
    // The next call of a tool waits until release(); held() once it waits.
    void hold() const { writeFile(bin_ / "hold", ""); }
    bool held() const { return std::filesystem::exists(bin_ / "held"); }
    void release() const {
        std::filesystem::remove(bin_ / "hold");
        std::filesystem::remove(bin_ / "held");
    }
    // The calls made of the tools, one line each.
    std::string calls() const { return readFile(bin_ / "desktop.calls"); }

private:
    std::filesystem::path bin_;
};

}  // namespace quillon::test
