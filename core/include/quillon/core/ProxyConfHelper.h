#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon {

class PacServer;

// The result of switching the system proxy on.
enum class SystemProxyOutcome : int {
    pacServerFailed = 0,  // the PAC server did not start
    helperFailed = 1,     // the helper tool did not set the mode (not launched, failed or killed)
    done = 2,             // the helper tool set the mode (it ended with status 0)
};

// Points the desktop's proxy settings at the engine and takes them away again,
// through the helper tool `proxy_conf_helper`, and serves the PAC text for the
// automatic mode. Every operation runs on the caller's thread and may wait
// for the helper tool: in the application the proxy's worker
// (ProxyManager::worker()), one call at a time, never the main loop (checked).
class ProxyConfHelper {
public:
    // Where the PAC port comes from: 64 random bits per draw.
    using RandomSource = std::function<std::uint64_t()>;

    static constexpr std::int64_t kFirstPacPort = 7150;
    static constexpr std::int64_t kPacPortCount = 31;

    static ProxyConfHelper& shared();

    explicit ProxyConfHelper(RandomSource random = secureRandom);
    ~ProxyConfHelper();
    ProxyConfHelper(const ProxyConfHelper&) = delete;
    ProxyConfHelper& operator=(const ProxyConfHelper&) = delete;

    // Where later PAC ports are drawn from (a scripted source in tests).
    void setRandomSource(RandomSource random) { random_ = std::move(random); }

    // What a mode is about to set, told before the helper tool runs.
    struct Setting {
        std::string mode;  // "auto" or "global"
        std::int64_t pacPort = -1;
        std::string pacURL;  // "" in the global mode
    };
    // Called before the helper tool sets a mode; false keeps the tool from
    // running (the mode operation then answers helperFailed). The proxy
    // manager puts the setting on record there.
    using BeforeSetting = std::function<bool(const Setting&)>;
    void setBeforeSetting(BeforeSetting before) { beforeSetting_ = std::move(before); }

    // The PAC script text; reaches clients at the next start of the PAC server.
    std::string pacContent;

    // The PAC server last made, or null; it may exist without running.
    const PacServer* webServer() const { return webServer_.get(); }
    // Port of the running PAC server; -1 when none.
    std::int64_t pacPort() const { return pacPort_; }

    // Installs the helper tool through the administrator runner when no file
    // is at helperPath(); blocks until the runner has ended. The prompt is
    // shown once per instance (a run of the program): once dismissed, it is
    // not asked again before the next run.
    void installHelperIfNeeded();
    // Starts the PAC server (three tries) and runs the helper in "auto" mode.
    SystemProxyOutcome enableAutoProxy();
    // Stops a running PAC server and runs the helper in "global" mode.
    SystemProxyOutcome enableGlobalProxy(std::int64_t port);
    // Runs the helper in "off" mode, then stops a running PAC server. The PAC
    // URL is passed only while a PAC server runs.
    void disableProxy(std::int64_t port);
    // Runs the helper in "off" mode with the given port and PAC URL ("" for
    // none); true when it ran and switched off, or found no desktop settings.
    bool switchOff(std::int64_t port, const std::string& pacURL);
    // Replaces the server object, draws a port and listens; returns the port.
    // Throws PacServerError when the server cannot listen.
    std::int64_t startPACServer();

    // <system support folder>/<application name>/proxy_conf_helper
    static std::string helperPath();
    // Where the helper tool keeps the user's own proxy settings from before
    // its first change, to put them back at "off": desktop-proxy-settings in
    // the application folder, named to it in QUILLON_SAVED_PROXY_SETTINGS.
    static std::string savedSettingsPath();
    // Launches the helper with the arguments and waits until it has closed
    // both output streams and ended; true only when it ended with status 0.
    // Its words are logged, and why it failed when it did.
    bool runHelper(const std::vector<std::string>& arguments);

    // http://127.0.0.1:<port>/proxy.pac
    static std::string pacURL(std::int64_t port);
    // 7150 to 7180, uniformly, from 64-bit draws of the source.
    static std::int64_t drawPacPort(const RandomSource& random);
    // 64 bits from the kernel's random source (getrandom).
    static std::uint64_t secureRandom();

private:
    void stopPACServer();
    // Tells beforeSetting_, then runs the helper with the mode's arguments.
    SystemProxyOutcome setMode(const Setting& setting, const std::vector<std::string>& arguments);
    // Launches the helper and reads its streams; its exit status, or none
    // (failure says why) when it did not launch, was ended by a signal or
    // has not ended in time.
    std::optional<int> runHelperForStatus(const std::vector<std::string>& arguments, std::string* failure = nullptr);

    std::unique_ptr<PacServer> webServer_;
    std::int64_t pacPort_ = -1;
    RandomSource random_;
    BeforeSetting beforeSetting_;
    bool installAsked_ = false;
};

}  // namespace quillon
