#pragma once

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <glib.h>

#include "ProgramHarness.h"

namespace quillon::test {

// The program with a fixture helper tool and the fixture engine in place
// (so nothing is installed), showing a page that drives the proxy.
class ProxyProgram {
public:
    explicit ProxyProgram(const std::string& helperFixture = "proxy/record_arguments") : program(nlohmann::json::object()) {
        nlohmann::json info = nlohmann::json::parse(readFile(program.bundle() / "Info.json"));
        info["QuillonSystemSupportDirectory"] = (root() / "libexec").string();
        writeFile(program.bundle() / "Info.json", info.dump(2));
        std::filesystem::create_directories(helper().parent_path());
        std::filesystem::copy_file(fixture(helperFixture), helper());
        std::filesystem::create_directories(appDir() / "tunnelcli");
        std::filesystem::copy_file(fixture("engine/tunnelcli"), engine());
    }
    ~ProxyProgram() {
        program.stop();
        // Whatever a failed test left behind goes too.
        for (int pid : ProgramHarness::processesRunning(engine().string())) ::kill(pid, SIGKILL);
        for (int pid : ProgramHarness::processesRunning(program.bundle().string())) ::kill(pid, SIGKILL);
    }

    std::filesystem::path root() const { return program.bundle().parent_path(); }
    std::filesystem::path appDir() const { return root() / "home/.local/share/QuillonTest"; }
    std::filesystem::path helper() const { return root() / "libexec/QuillonTest/proxy_conf_helper"; }
    std::filesystem::path engine() const { return appDir() / "tunnelcli/tunnelcli"; }
    std::filesystem::path stateFile() const { return appDir() / "proxy-state.json"; }
    std::string logs() const {
        std::string all;
        const std::filesystem::path folder = root() / "home/.local/state/app.quillon.Test/logs";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
            if (entry.is_regular_file()) all += readFile(entry.path());
        return all;
    }
    std::vector<std::vector<std::string>> helperCalls() const { return recordedCalls(helper()); }
    // Engine processes of this test (its gate counts).
    std::vector<int> engines() const { return ProgramHarness::processesRunning(engine().string()); }
    // The program's guard; -1 when it has none.
    int guard() const {
        for (const auto& [pid, name] : ProgramHarness::childrenOf(program.pid()))
            if (name == "quillon-guard") return pid;
        return -1;
    }

    // The program and its guard end at once, before the guard can mend
    // anything: what the program left stays for the next start.
    void crashWithItsGuard() {
        const int guardPid = guard();
        if (guardPid > 0) ::kill(guardPid, SIGSTOP);
        program.crash();
        if (guardPid > 0) ::kill(guardPid, SIGKILL);
        waitUntil([&] { return ProgramHarness::ended(guardPid); });
    }
    // Replaces the helper tool with the shipped one.
    void useShippedHelper() {
        std::filesystem::copy_file(std::filesystem::path(QUILLON_SOURCE_DIR) / "resources/proxy_conf_helper", helper(),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // The page starts the proxy or not, then asks for the device identifier or not.
    void showPage(bool startProxy, const std::string& pac = {}, bool askDeviceIdentifier = false) {
        char* escaped = g_uri_escape_string(pac.c_str(), nullptr, FALSE);
        const std::string page = "public/proxy.html?port=" + std::to_string(program.reports().port()) +
                                 "&start=" + (startProxy ? "1" : "0") + "&pac=" + escaped +
                                 "&device=" + (askDeviceIdentifier ? "1" : "0");
        g_free(escaped);
        showMain(page);
    }
    // The page runs these proxy steps, one after another, and reports each
    // (tests/fixtures/e2e/public/proxy-steps.html): "auto", "global", "stop",
    // and "wait", which goes on once go() is called.
    void showSteps(const std::string& steps) {
        const std::string page = "public/proxy-steps.html?port=" + std::to_string(program.reports().port()) +
                                 "&steps=" + steps;
        showMain(page);
    }
    void go() { program.reports().post(nlohmann::json{{"go", true}}); }
    // The fixture engine has set up its handling of SIGTERM (it notes its
    // arguments after that): a stop no longer ends an engine that ignores it.
    bool engineListens() const { return std::filesystem::exists(appDir() / "engine.args"); }
    // With the fixture helper proxy/gated_helper: its runs in the mode ("off",
    // "auto", "global") wait until release(); held() once one waits.
    void hold(const std::string& mode) { writeFile(helper().string() + ".hold", mode); }
    bool held() const { return std::filesystem::exists(helper().string() + ".held"); }
    void release() {
        std::filesystem::remove(helper().string() + ".held");
        std::filesystem::remove(helper().string() + ".hold");
    }

    // Starts the program with these variables set for it (and its children).
    void start(const std::map<std::string, std::string>& variables = {}) {
        for (const auto& [name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
        program.start();
        for (const auto& [name, value] : variables) ::unsetenv(name.c_str());
    }
    bool startedWell() {
        return program.reports().waitFor("start") &&
               program.reports().values("start").front() == nlohmann::json{{"started", true}, {"error", ""}};
    }

    ProgramHarness program;
    int enginePid = -1;

private:
    void showMain(const std::string& page) {
        writeFile(program.bundle() / "Resources/public/config.json",
                  nlohmann::json{{"main", page}, {"plugins", {{"Quill", "QuillDispatch"}}}}.dump());
    }
};

}  // namespace quillon::test
