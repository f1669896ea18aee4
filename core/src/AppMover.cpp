#include "quillon/core/AppMover.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <sys/xattr.h>

#include <gio/gio.h>

#include "quillon/core/AlertPresenter.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/PathHelper.h"
#include "quillon/core/Process.h"

namespace fs = std::filesystem;

namespace quillon {
namespace {

constexpr const char* kSystemApplications = "/System/Applications";
constexpr const char* kDefaultLocalApplications = "/opt/Applications";
constexpr const char* kDefaultAdministratorRunner = "/usr/bin/pkexec";
// The runner's answer when the user dismissed its prompt.
constexpr int kPromptDismissed = 126;

// Both scripts take every path as a positional parameter: no path ever becomes
// part of the shell text, whatever characters it holds.
// $1 source, $2 destination: the destination goes first, then the copy takes its place.
constexpr const char* kInstallScript = "rm -rf -- \"$2\" && cp -pR -- \"$1\" \"$2\"";
// $1 the process to outlive, $2 the program to start. The loop runs in a
// background subshell so that the shell itself returns at once.
constexpr const char* kRelaunchScript =
    "( while kill -0 \"$1\" >/dev/null 2>&1; do /bin/sleep 0.1; done; exec \"$2\" ) &";

// What a download leaves on its files; an installed copy should not carry it.
constexpr const char* kOriginAttributes[] = {"user.xdg.origin.url", "user.xdg.referrer.url"};

std::mutex stateMutex;
std::shared_ptr<AppMover::Host> installedHost;
fs::path localApplications = kDefaultLocalApplications;

std::shared_ptr<Process> makeProcess(const std::vector<std::string>& command) {
    auto process = Process::create();
    process->setLaunchPath(command.front());
    process->setArguments({command.begin() + 1, command.end()});
    return process;
}

// Starts a process and does not wait for it; the process layer reaps it.
bool startProcess(const std::vector<std::string>& command) {
    try {
        makeProcess(command)->launch();
        return true;
    } catch (const Exception&) {
        return false;
    }
}

// Runs a process to its end; its exit status, or none when it could not start
// or did not exit by itself.
std::optional<int> runProcess(const std::vector<std::string>& command) {
    auto process = makeProcess(command);
    try {
        process->launch();
    } catch (const Exception&) {
        return std::nullopt;
    }
    process->waitUntilExit();
    if (process->terminationReason() != Process::TerminationReason::Exit) return std::nullopt;
    return process->terminationStatus();
}

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

std::size_t entryCount(const fs::path& folder) {
    std::error_code ec;
    std::size_t count = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return ec ? 0 : count;
}

bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool moveToTrash(const fs::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    bool trashed = g_file_trash(file, nullptr, nullptr);
    g_object_unref(file);
    return trashed;
}

constexpr auto kCopyFlags = GFileCopyFlags(G_FILE_COPY_NOFOLLOW_SYMLINKS | G_FILE_COPY_ALL_METADATA);

// Copies a file, a link or a whole folder with its permissions, times and
// extended attributes. The destination must not exist.
bool copyItem(GFile* source, GFile* destination) {
    auto type = g_file_query_file_type(source, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr);
    if (type != G_FILE_TYPE_DIRECTORY)
        return g_file_copy(source, destination, kCopyFlags, nullptr, nullptr, nullptr, nullptr);

    if (!g_file_make_directory(destination, nullptr, nullptr)) return false;
    GFileEnumerator* children = g_file_enumerate_children(
        source, G_FILE_ATTRIBUTE_STANDARD_NAME, G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    if (!children) return false;
    bool copied = true;
    while (copied) {
        GFileInfo* info = nullptr;
        GFile* child = nullptr;
        if (!g_file_enumerator_iterate(children, &info, &child, nullptr, nullptr)) {
            copied = false;
            break;
        }
        if (!info) break;
        GFile* target = g_file_get_child(destination, g_file_info_get_name(info));
        copied = copyItem(child, target);
        g_object_unref(target);
    }
    g_object_unref(children);
    // The folder's own metadata last: filling it changed its times, and a
    // read-only mode would have stopped the filling.
    if (copied) g_file_copy_attributes(source, destination, kCopyFlags, nullptr, nullptr);
    return copied;
}

bool copyItem(const fs::path& source, const fs::path& destination) {
    GFile* from = g_file_new_for_path(source.c_str());
    GFile* to = g_file_new_for_path(destination.c_str());
    bool copied = copyItem(from, to);
    g_object_unref(from);
    g_object_unref(to);
    return copied;
}

void removeOriginAttributes(const fs::path& root) {
    auto strip = [](const fs::path& path) {
        for (const char* name : kOriginAttributes) lremovexattr(path.c_str(), name);
    };
    strip(root);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        strip(it->path());
}

struct Relaunch {
    fs::path destination;
    int processIdentifier;
    std::shared_ptr<AppMover::Host> host;
};

// On a worker thread: clean the installed copy, then leave the helper that
// starts it once this process is gone.
void relaunchInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Relaunch*>(data);
    removeOriginAttributes(job->destination);
    bool started = startProcess({"/bin/sh", "-c", kRelaunchScript, "quillon-relaunch",
                                 std::to_string(job->processIdentifier),
                                 Bundle(job->destination).executablePath().string()});
    g_task_return_boolean(task, started);
}

// Back on the main loop. Without the helper nobody would start the installed
// copy, so the process then keeps running.
void relaunchFinished(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<Relaunch*>(g_task_get_task_data(G_TASK(result)));
    if (g_task_propagate_boolean(G_TASK(result), nullptr)) job->host->exitProcess(0);
}

}  // namespace

bool AppMover::Host::isApplicationRunning(const fs::path& bundle) {
    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(bundle, ec), ec);
    if (ec) root = bundle.lexically_normal();
    const std::string inside = root.string() + "/";
    const std::string deleted = " (deleted)";
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code linkError;
        std::string exe = fs::read_symlink(it->path() / "exe", linkError).string();
        if (linkError) continue;
        if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        if (exe.starts_with(inside)) return true;
    }
    return false;
}

void AppMover::Host::open(const fs::path& bundle) {
    startProcess({Bundle(bundle).executablePath().string()});
}

bool AppMover::Host::isWritableFile(const fs::path& path) { return access(path.c_str(), W_OK) == 0; }

int AppMover::Host::processIdentifier() { return getpid(); }

void AppMover::Host::exitProcess(int status) { std::exit(status); }

void AppMover::setHost(std::shared_ptr<Host> host) {
    std::lock_guard lock(stateMutex);
    installedHost = std::move(host);
}

std::shared_ptr<AppMover::Host> AppMover::host() {
    std::lock_guard lock(stateMutex);
    return installedHost;
}

void AppMover::setLocalApplicationsDirectory(fs::path folder) {
    std::lock_guard lock(stateMutex);
    localApplications = folder.empty() ? fs::path(kDefaultLocalApplications) : std::move(folder);
}

void AppMover::moveIfNecessary() {
    // A cancelled administrator prompt comes back here, to the tests and the alert.
    for (;;) {
        if (isInApplicationsFolder()) return;
        auto targetFolder = preferredInstallDirectory();
        if (!targetFolder) return;

        fs::path source = Bundle::main()->bundlePath().lexically_normal();
        if (!source.has_filename()) source = source.parent_path();
        const fs::path destination = *targetFolder / source.filename();

        auto host = AppMover::host();
        auto presenter = AlertPresenter::shared();
        if (!host || !presenter) return;

        std::error_code ec;
        const bool destinationExists = fs::exists(destination, ec);
        const bool needsAuthorization = (destinationExists && !host->isWritableFile(destination)) ||
                                        (!destinationExists && !host->isWritableFile(*targetFolder));

        auto name = appName();
        if (!name) return;
        if (!host->isActive()) host->activate();

        Alert alert;
        alert.messageText = "将" + *name + "移动到应用程序文件夹";
        alert.informativeText = *name + " 不支持从 DMG 安装包直接启动，请点击按钮完成自动安装.";
        if (needsAuthorization) alert.informativeText += " 您需要授予管理员权限以完成这一步骤。";
        alert.buttonTitles = {"完成安装"};
        if (presenter->runModal(alert) != AlertPresenter::FirstButtonReturn) return;

        if (!needsAuthorization) {
            if (fs::exists(destination, ec)) {
                // A running old copy is brought forward instead of replaced.
                if (host->isApplicationRunning(destination)) {
                    host->open(destination);
                    return;
                }
                if (!moveToTrash(destination)) return;
            }
            if (!copyItem(source, destination)) return;
        } else {
            auto result = authorizedInstall(source, destination);
            if (result.cancelled) continue;
            if (!result.succeeded) {
                host->terminate();
                return;
            }
        }

        // Fails harmlessly on read-only media.
        fs::remove_all(source, ec);
        relaunch(destination, host);
        return;
    }
}

std::vector<fs::path> AppMover::applicationsDirectories() {
    std::lock_guard lock(stateMutex);
    return {fs::path(PathHelper::shared().homeDirectory()) / "Applications", localApplications};
}

bool AppMover::isInApplicationsFolder() {
    const std::string bundlePath = Bundle::main()->bundlePath().string();
    for (auto& folder : applicationsDirectories())
        if (bundlePath.starts_with(folder.string())) return true;

    std::size_t start = 0;
    while (start <= bundlePath.size()) {
        std::size_t end = bundlePath.find('/', start);
        if (end == std::string::npos) end = bundlePath.size();
        if (bundlePath.compare(start, end - start, "Applications") == 0) return true;
        start = end + 1;
    }
    return false;
}

std::vector<fs::path> AppMover::candidateInstallDirectories(const std::vector<fs::path>& folders) {
    std::vector<fs::path> kept;
    for (auto& folder : folders)
        if (isDirectory(folder) && folder != kSystemApplications) kept.push_back(folder);
    return kept;
}

std::optional<fs::path> AppMover::preferredInstallDirectory() {
    std::vector<fs::path> resolved;
    for (auto& folder : applicationsDirectories()) {
        std::error_code ec;
        fs::path real = fs::weakly_canonical(folder, ec);
        resolved.push_back(ec ? folder : real);
    }
    std::vector<std::pair<std::size_t, fs::path>> counted;
    for (auto& folder : candidateInstallDirectories(resolved)) counted.emplace_back(entryCount(folder), folder);
    // Stable, so that among equal counts the folder listed later wins.
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (counted.empty()) return std::nullopt;
    return counted.back().second;
}

std::optional<std::string> AppMover::appName() { return Bundle::main()->string("CFBundleName"); }

AppMover::InstallResult AppMover::authorizedInstall(const fs::path& source, const fs::path& destination) {
    if (destination.extension() != ".app") return {};
    if (trimmed(destination.string()).empty() || trimmed(source.string()).empty()) return {};
    return runAuthorizedShell(destination.string(), source.string());
}

AppMover::InstallResult AppMover::runAuthorizedShell(const std::string& destination, const std::string& source) {
    if (destination.empty() || source.empty()) return {};
    const std::string runner =
        Bundle::main()->string("QuillonAdministratorRunner").value_or(kDefaultAdministratorRunner);
    if (runner.empty()) return {};
    // Blocks while the prompt is up and the copy runs.
    auto status = runProcess({runner, "/bin/sh", "-c", kInstallScript, "quillon-install", source, destination});
    if (!status) return {};
    if (*status == 0) return {.cancelled = false, .succeeded = true};
    if (*status == kPromptDismissed) return {.cancelled = true, .succeeded = false};
    return {};
}

void AppMover::relaunch(const fs::path& destination, std::shared_ptr<Host> host) {
    auto* job = new Relaunch{destination, host->processIdentifier(), std::move(host)};
    GTask* task = g_task_new(nullptr, nullptr, relaunchFinished, nullptr);
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<Relaunch*>(data); });
    g_task_run_in_thread(task, relaunchInThread);
    g_object_unref(task);
}

}  // namespace quillon
