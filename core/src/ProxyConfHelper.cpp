#include "quillon/core/ProxyConfHelper.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include <glib.h>

#include "quillon/core/Bundle.h"
#include "quillon/core/Format.h"
#include "quillon/core/Logger.h"
#include "quillon/core/ThreadCheck.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/PacServer.h"
#include "quillon/core/PathHelper.h"
#include "quillon/core/Process.h"

namespace quillon {
namespace {

constexpr const char* kDefaultAdministratorRunner = "/usr/bin/pkexec";
// pkexec's status when the user dismissed the prompt or could not authenticate.
constexpr int kPromptDismissedStatus = 126;
// The helper tool's status when it found no desktop proxy settings to change.
constexpr int kHelperNoDesktopStatus = 4;
// How long the helper tool may take to end once it has closed its streams:
// a tool that has not ended by then counts as failed.
constexpr auto kHelperExitWait = std::chrono::seconds(10);

bool isValidUtf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// What went wrong with the administrator runner, for the failure line.
std::string describeInstallFailure(const Process::Result& result) {
    std::string description;
    if (result.reason == Process::TerminationReason::UncaughtSignal) {
        description = formatString("ended by signal %d", {result.status});
    } else {
        description = formatString("exit status %d", {result.status});
        if (result.status == kPromptDismissedStatus) description += " (the administrator prompt was dismissed)";
    }
    std::string error = trimmed(result.error);
    if (!error.empty() && isValidUtf8(error)) description += ": " + error;
    return description;
}

// This process's environment with one variable set.
std::map<std::string, std::string> environmentWith(const std::string& name, const std::string& value) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals != std::string_view::npos)
            environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    environment[name] = value;
    return environment;
}

}  // namespace

ProxyConfHelper& ProxyConfHelper::shared() {
    // Kept until the process ends; never destroyed, so no exit-time ordering applies.
    static ProxyConfHelper* instance = new ProxyConfHelper();
    return *instance;
}

ProxyConfHelper::ProxyConfHelper(RandomSource random) : random_(std::move(random)) {}

ProxyConfHelper::~ProxyConfHelper() = default;

std::string ProxyConfHelper::helperPath() {
    namespace fs = std::filesystem;
    return (fs::path(PathHelper::shared().systemSupportDirectory()) / PathHelper::shared().appName() /
            "proxy_conf_helper")
        .string();
}

std::string ProxyConfHelper::pacURL(std::int64_t port) {
    return formatString("%@%@:%d%@", {"http://", "127.0.0.1", port, PacServer::kPath});
}

std::uint64_t ProxyConfHelper::secureRandom() {
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        ssize_t n = getrandom(bytes + filled, sizeof value - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No getrandom on this kernel: the library's nondeterministic source.
            std::random_device device;
            return (static_cast<std::uint64_t>(device()) << 32) | device();
        }
    }
    return value;
}

std::int64_t ProxyConfHelper::drawPacPort(const RandomSource& random) {
    // Multiply-and-shift with rejection of the 2^64 mod 31 = 16 biased low values.
    for (;;) {
        unsigned __int128 product = static_cast<unsigned __int128>(random()) * kPacPortCount;
        if (static_cast<std::uint64_t>(product) >= 16)
            return kFirstPacPort + static_cast<std::int64_t>(product >> 64);
    }
}

void ProxyConfHelper::stopPACServer() {
    if (webServer_ && webServer_->isRunning()) {
        webServer_->stop();
        pacPort_ = -1;
    }
}

std::int64_t ProxyConfHelper::startPACServer() {
    ThreadCheck::assertOffMainLoop("ProxyConfHelper::startPACServer");
    stopPACServer();
    std::string snapshot = pacContent;
    std::int64_t port = drawPacPort(random_);
    // The new object replaces the old one at once, also when it then fails to listen.
    webServer_ = std::make_unique<PacServer>();
    webServer_->start(std::move(snapshot), static_cast<std::uint16_t>(port));
    return port;
}

SystemProxyOutcome ProxyConfHelper::enableAutoProxy() {
    ThreadCheck::assertOffMainLoop("ProxyConfHelper::enableAutoProxy");
    constexpr int kStarts = 3;
    std::optional<std::string> failure;
    for (int attempt = 0; attempt < kStarts; ++attempt) {
        try {
            pacPort_ = startPACServer();
            failure.reset();
            break;
        } catch (const std::exception& e) {
            // A taken port, or no thread for the server: the next attempt draws another port.
            failure = e.what();
        }
    }
    if (failure) {
        // An earlier port is not carried on: no server of ours answers there any more.
        pacPort_ = -1;
        Logger::error(formatString("PAC server did not start after %d tries: %@", {kStarts, *failure}));
        return SystemProxyOutcome::pacServerFailed;
    }
    return setMode({"auto", pacPort_, pacURL(pacPort_)}, {"--mode", "auto", "--pac-url", pacURL(pacPort_)});
}

SystemProxyOutcome ProxyConfHelper::enableGlobalProxy(std::int64_t port) {
    ThreadCheck::assertOffMainLoop("ProxyConfHelper::enableGlobalProxy");
    stopPACServer();
    return setMode({"global", -1, ""}, {"--mode", "global", "--port", std::to_string(port)});
}

SystemProxyOutcome ProxyConfHelper::setMode(const Setting& setting, const std::vector<std::string>& arguments) {
    if (beforeSetting_ && !beforeSetting_(setting)) return SystemProxyOutcome::helperFailed;
    return runHelper(arguments) ? SystemProxyOutcome::done : SystemProxyOutcome::helperFailed;
}

void ProxyConfHelper::disableProxy(std::int64_t port) {
    ThreadCheck::assertOffMainLoop("ProxyConfHelper::disableProxy");
    switchOff(port, pacPort_ == -1 ? std::string() : pacURL(pacPort_));
    stopPACServer();
}

bool ProxyConfHelper::switchOff(std::int64_t port, const std::string& url) {
    ThreadCheck::assertOffMainLoop("ProxyConfHelper::switchOff");
    std::vector<std::string> arguments{"--mode", "off", "--port", std::to_string(port)};
    // No made-up address when no PAC server ran.
    if (!url.empty()) arguments.insert(arguments.end(), {"--pac-url", url});
    auto status = runHelperForStatus(arguments);
    return status && (*status == 0 || *status == kHelperNoDesktopStatus);
}

std::string ProxyConfHelper::savedSettingsPath() {
    return PathHelper::shared().applicationDirectory() + "/desktop-proxy-settings";
}

bool ProxyConfHelper::runHelper(const std::vector<std::string>& arguments) {
    ThreadCheck::assertOffMainLoop("ProxyConfHelper::runHelper");
    // Anything but a clean end may have left the desktop half set or not
    // pointed at the engine at all: the start fails and says why.
    std::string failure;
    const auto status = runHelperForStatus(arguments, &failure);
    if (status == 0) return true;
    if (status == kHelperNoDesktopStatus)
        Logger::error("The system proxy was not set: this desktop has no proxy settings that the helper tool can "
                      "change. It changes GNOME's (gsettings, org.gnome.system.proxy) and KDE's (kwriteconfig5 or "
                      "kwriteconfig6); install them or use such a session, then start again.");
    else if (status)
        Logger::error("The system proxy was not set: the helper tool failed with exit status %d.", *status);
    else
        Logger::error("The system proxy was not set: the helper tool %@.", failure);
    return false;
}

std::optional<int> ProxyConfHelper::runHelperForStatus(const std::vector<std::string>& arguments,
                                                       std::string* failure) {
    auto fail = [failure](std::string why) {
        if (failure) *failure = std::move(why);
        return std::nullopt;
    };
    auto process = Process::create();
    process->setLaunchPath(helperPath());
    process->setArguments(arguments);
    auto environment = environmentWith("QUILLON_SAVED_PROXY_SETTINGS", savedSettingsPath());
    // The tool sets nothing for a program that ended before the run began:
    // its parent is then no longer this process, whatever it saw at its start.
    environment["QUILLON_HELPER_PROGRAM"] = std::to_string(::getpid());
    process->setEnvironment(std::move(environment));
    process->setStandardOutput(Process::Stream::Pipe);
    process->setStandardError(Process::Stream::Pipe);
    if (auto exception = OCExceptionHandler::execute([&] { process->launch(); }))
        return fail("could not be launched (" + exception->description() + ")");

    // Both streams are read to their end; the exit status is then awaited only briefly.
    std::pair<std::string, std::string> streams;
    OCExceptionHandler::execute([&] { streams = process->readOutputAndErrorToEnd(); });
    const auto& [output, error] = streams;
    if (!output.empty() && isValidUtf8(output)) Logger::info(std::string_view(output));
    if (!error.empty() && isValidUtf8(error)) Logger::warning(std::string_view(error));
    if (!process->waitUntilExit(kHelperExitWait)) return fail("had not ended after closing its output");
    if (process->terminationReason() != Process::TerminationReason::Exit)
        return fail(formatString("was ended by signal %d", {process->terminationStatus()}));
    return process->terminationStatus();
}

void ProxyConfHelper::installHelperIfNeeded() {
    ThreadCheck::assertOffMainLoop("ProxyConfHelper::installHelperIfNeeded");
    std::error_code ec;
    if (std::filesystem::exists(helperPath(), ec)) return;
    if (installAsked_) return;  // once per run: a dismissed prompt is not put up again

    auto bundle = Bundle::main();
    std::string script = bundle->resourcesPath().string() + "/install_helper.sh";
    if (!std::filesystem::is_regular_file(script, ec)) {
        Logger::error("Install ProxyHelper failed: " + script + " is missing");
        return;
    }
    std::string runner = bundle->string("QuillonAdministratorRunner").value_or(kDefaultAdministratorRunner);
    if (runner.empty()) runner = kDefaultAdministratorRunner;

    // An argument vector all the way down: the script's path is never part of a shell text.
    installAsked_ = true;
    try {
        Process::Result result = Process::run(runner, {"/bin/bash", script});
        if (result.reason == Process::TerminationReason::Exit && result.status == 0)
            Logger::info("Install ProxyHelper success");
        else
            Logger::error("Install ProxyHelper failed: " + describeInstallFailure(result));
    } catch (const Exception& e) {
        Logger::error("Install ProxyHelper failed: " + e.description());
    }
}

}  // namespace quillon
