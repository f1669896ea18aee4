#include "ProgramHarness.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Last: Xlib defines macros that clash with the other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quillon::test {
namespace fs = std::filesystem;

ReportServer::ReportServer() {
    std::promise<int> ready;
    thread_ = std::thread([this, &ready] {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, onRequest, this, nullptr);
        int port = 0;
        if (soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) {
            GSList* uris = soup_server_get_uris(server_);
            if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        }
        ready.set_value(port);
        g_main_loop_run(loop_);
        soup_server_disconnect(server_);
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    });
    port_ = ready.get_future().get();
}

ReportServer::~ReportServer() {
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
}

void ReportServer::onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
                             gpointer data) {
    auto* self = static_cast<ReportServer*>(data);
    const std::string where = path;
    {
        const char* agent = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "User-Agent");
        std::lock_guard lock(self->mutex_);
        self->userAgents_[where].push_back(agent ? agent : "");
    }
    if (where == "/report" && query) {
        const char* name = static_cast<const char*>(g_hash_table_lookup(query, "name"));
        const char* value = static_cast<const char*>(g_hash_table_lookup(query, "value"));
        if (name) {
            std::lock_guard lock(self->mutex_);
            self->reports_.emplace_back(name, nlohmann::json::parse(value ? value : "null", nullptr, false));
        }
        soup_server_message_set_status(message, 204, nullptr);
        return;
    }
    if (where == "/next") {
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Access-Control-Allow-Origin", "*");
        std::lock_guard lock(self->mutex_);
        if (self->commands_.empty()) {
            soup_server_message_set_status(message, 204, nullptr);
            return;
        }
        const std::string command = self->commands_.front().dump();
        self->commands_.pop_front();
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, command.data(), command.size());
        return;
    }
    {
        std::lock_guard lock(self->mutex_);
        ++self->requests_[where];
        if (auto page = self->pages_.find(where); page != self->pages_.end()) {
            SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
            for (const auto& [name, value] : page->second.headers)
                soup_message_headers_replace(headers, name.c_str(), value.c_str());
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, page->second.contentType.c_str(), SOUP_MEMORY_COPY,
                                             page->second.body.data(), page->second.body.size());
            return;
        }
    }
    std::string body;
    if (where == "/probe.js") body = readFile(fixture("e2e/public/probe.js"));
    if (where == "/cross.html")
        body = "<!doctype html><html><head><script src=\"/probe.js\"></script></head>"
               "<body><script>report('cross', globals());</script></body></html>";
    if (body.empty()) {
        soup_server_message_set_status(message, 404, nullptr);
        return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, where.ends_with(".js") ? "text/javascript" : "text/html",
                                     SOUP_MEMORY_COPY, body.data(), body.size());
}

std::vector<nlohmann::json> ReportServer::values(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> found;
    for (const auto& [key, value] : reports_)
        if (key == name) found.push_back(value);
    return found;
}

std::string ReportServer::all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [key, value] : reports_) text += key + "=" + value.dump() + "\n";
    return text;
}

void ReportServer::post(nlohmann::json command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
}

void ReportServer::serve(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
}

std::size_t ReportServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

std::vector<std::string> ReportServer::userAgents(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = userAgents_.find(path);
    return it == userAgents_.end() ? std::vector<std::string>() : it->second;
}

bool ReportServer::waitFor(const std::string& name, std::size_t count, int timeoutMs) const {
    return waitUntil([&] { return values(name).size() >= count; }, timeoutMs);
}

Child::Child(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = output.string();
    pid_ = fork();
    if (pid_ == 0) {
        setsid();
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
}

Child::~Child() { stop(); }

bool Child::running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::optional<int> Child::waitForExit(int timeoutMs) {
    int status = 0;
    if (pid_ <= 0 || !waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs))
        return std::nullopt;
    return status;
}

void Child::stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 5000);
    if (!ended) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    // Whatever is left of its session (the engine's helper processes) goes too.
    waitUntil([&] { return kill(-pid_, 0) != 0; }, 3000);
    kill(-pid_, SIGKILL);
    pid_ = -1;
}

void Child::crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

ProgramHarness::ProgramHarness(nlohmann::json config) {
    const fs::path built = QUILLON_BUNDLE_DIR;
    bundle_ = env_.root() / "Quillon.app";
    fs::create_directories(bundle_ / "bin");
    fs::copy_file(built / "bin/quillon", bundle_ / "bin/quillon");
    fs::create_directory_symlink(built / "lib", bundle_ / "lib");
    fs::create_directories(bundle_ / "Resources");
    fs::copy_file(built / "Resources/MainWindow.ui", bundle_ / "Resources/MainWindow.ui");
    fs::copy_file(built / "Resources/ic_menu.svg", bundle_ / "Resources/ic_menu.svg");
    fs::copy(fixture("e2e/public"), bundle_ / "Resources/public", fs::copy_options::recursive);
    writeFile(bundle_ / "Resources/public/config.json", config.dump(2));
    writeFile(bundle_ / "Info.json", TestBundle::defaultInfo().dump(2));

    const fs::path busOutput = env_.root() / "bus.txt";
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, busOutput);
    std::string address;
    waitUntil([&] {
        address = readFile(busOutput);
        return address.find('\n') != std::string::npos;
    });
    address = address.substr(0, address.find('\n'));
    env_.setVariable("DBUS_SESSION_BUS_ADDRESS", address);
    env_.setVariable("NO_AT_BRIDGE", "1");
}

ProgramHarness::~ProgramHarness() {
    stop();
#ifdef QUILLON_SANITIZER_RUNTIME
    // A finding in the web process ends only that process; the test still fails on it.
    const std::string out = output();
    EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
#endif
}

void ProgramHarness::captureSystemLog() {
#ifdef QUILLON_SYSLOG_CAPTURE
    env_.setVariable("QUILLON_TEST_SYSLOG", systemLog().string());
    preload(QUILLON_SYSLOG_CAPTURE);
#else
    // Only the end-to-end tests build the capturing library.
    throw std::logic_error("this program is built without the system log capture");
#endif
}

void ProgramHarness::preload(const std::string& library) {
    const char* current = std::getenv("LD_PRELOAD");
    env_.setVariable("LD_PRELOAD", current && *current ? library + " " + current : library);
}

bool ProgramHarness::answersOnItsMainLoop(int timeoutMs) const {
    const std::string identifier = nlohmann::json::parse(readFile(bundle_ / "Info.json"))["CFBundleIdentifier"];
    std::string path = "/" + identifier;
    std::replace(path.begin(), path.end(), '.', '/');
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), path.c_str(), "org.gtk.Actions", "List",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                                  nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    return reply != nullptr;
}

void ProgramHarness::useShippedInterface() {
    const fs::path publicFolder = bundle_ / "Resources/public";
    fs::remove_all(publicFolder);
    fs::copy(fs::path(QUILLON_SOURCE_DIR) / "resources/public", publicFolder, fs::copy_options::recursive);
    fs::copy_file(fixture("e2e/driver.js"), publicFolder / "e2e-driver.js");
    std::string page = readFile(publicFolder / "index.html");
    const std::string policy = "connect-src 'none'";
    const std::string script = "</body>";
    if (page.find(policy) == std::string::npos || page.find(script) == std::string::npos)
        throw std::runtime_error("the shipped index.html changed: the driver cannot be put in");
    page.replace(page.find(policy), policy.size(), "connect-src http://127.0.0.1:" + std::to_string(server_.port()));
    page.replace(page.rfind(script), script.size(), "<script src=\"e2e-driver.js\"></script></body>");
    writeFile(publicFolder / "index.html", page);
    nlohmann::json config = nlohmann::json::parse(readFile(publicFolder / "config.json"));
    config["main"] = config["main"].get<std::string>() + "?port=" + std::to_string(server_.port());
    writeFile(publicFolder / "config.json", config.dump(2));
}

namespace {
// A service of the tests on the private bus, once it says that it is ready.
std::unique_ptr<Child> startService(const std::vector<std::string>& argv, const fs::path& output) {
    auto service = std::make_unique<Child>(argv, output);
    waitUntil([&] { return readFile(output).find("ready") != std::string::npos; });
    return service;
}
}  // namespace

void ProgramHarness::startNotificationService(bool clickEach) {
    std::vector<std::string> argv{fixture("e2e/notification_daemon.py").string(), notificationLog().string()};
    if (!clickEach) argv.push_back("manual");
    notifications_ = startService(argv, env_.root() / "notifications.out");
}

void ProgramHarness::startLockedKeyring(const std::string& value) {
    keyring_ = startService(
        {fixture("keyring/secret_service.py").string(), (env_.root() / "keyring-calls.txt").string(), value},
        env_.root() / "keyring.out");
}

void ProgramHarness::answerKeyringPrompt() {
    if (keyring_) kill(keyring_->pid(), SIGUSR1);
}

void ProgramHarness::clickNotification(int id) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) throw std::runtime_error("no session bus");
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.quillon.test.Notifications", "Click", g_variant_new("(u)", id),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        const std::string message = error ? error->message : "no reply";
        if (error) g_error_free(error);
        throw std::runtime_error("the notification service did not click: " + message);
    }
    g_variant_unref(reply);
}

std::vector<nlohmann::json> ProgramHarness::notifications() const {
    std::vector<nlohmann::json> shown;
    std::istringstream lines(readFile(notificationLog()));
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("summary")) shown.push_back(std::move(record));
    }
    return shown;
}

void ProgramHarness::start(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{(bundle_ / "bin/quillon").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
#ifdef QUILLON_SANITIZER_RUNTIME
    // WebKit's web process is not instrumented but loads our instrumented
    // extension: it needs the sanitizer runtime first, and inherits this.
    const char* preloaded = std::getenv("LD_PRELOAD");
    const std::optional<std::string> previous = preloaded ? std::optional<std::string>(preloaded) : std::nullopt;
    setenv("LD_PRELOAD", (std::string(QUILLON_SANITIZER_RUNTIME) + (previous ? " " + *previous : "")).c_str(), 1);
#endif
    program_ = std::make_unique<Child>(argv, env_.root() / "program.out");
#ifdef QUILLON_SANITIZER_RUNTIME
    if (previous) setenv("LD_PRELOAD", previous->c_str(), 1);
    else unsetenv("LD_PRELOAD");
#endif
}

void ProgramHarness::stop() {
    program_.reset();
    notifications_.reset();
    keyring_.reset();
    bus_.reset();
}

void ProgramHarness::crash() {
    if (program_) program_->crash();
}

std::string ProgramHarness::output() const { return readFile(env_.root() / "program.out"); }

std::string ProgramHarness::logText() const {
    const fs::path logs =
        env_.stateHome() / TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() / "logs";
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error))
        if (entry.path().extension() == ".log") text += readFile(entry.path());
    return text;
}

std::string ProgramHarness::xdotool(const std::vector<std::string>& arguments) {
    std::vector<gchar*> argv{const_cast<gchar*>("xdotool")};
    for (const auto& a : arguments) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    g_spawn_sync(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                 &out, nullptr, nullptr, nullptr);
    std::string result = out ? out : "";
    g_free(out);
    return result;
}

namespace {
std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        if (!line.empty()) found.push_back(line);
    return found;
}
}  // namespace

std::vector<std::string> ProgramHarness::windowsNamed(const std::string& title) {
    return lines(xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}));
}

std::vector<std::string> ProgramHarness::visibleWindowsOf(int pid) {
    return lines(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
}

std::vector<std::string> ProgramHarness::mainWindowOf(int pid) {
    std::vector<std::string> shown;
    waitUntil([&] { return !(shown = visibleWindowsOf(pid)).empty(); }, 20000);
    return shown;
}

std::string ProgramHarness::waitForNewWindow(int pid, const std::vector<std::string>& shown, int timeoutMs) {
    std::string found;
    waitUntil([&] {
        for (const auto& window : visibleWindowsOf(pid))
            if (std::find(shown.begin(), shown.end(), window) == shown.end()) found = window;
        return !found.empty();
    }, timeoutMs);
    if (!found.empty() && !focus(found)) found.clear();
    return found;
}

bool ProgramHarness::focus(const std::string& window) {
    // --sync waits for the focus change itself; the check covers a window
    // that went away meanwhile.
    xdotool({"windowfocus", "--sync", window});
    return waitUntil([&] { return lines(xdotool({"getwindowfocus"})) == std::vector<std::string>{window}; }, 5000);
}

void ProgramHarness::closeWindow(const std::string& window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("no display");
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

std::vector<unsigned long> ProgramHarness::screenPixels(int x, int y, int width, int height) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) throw std::runtime_error("no display");
    std::vector<unsigned long> pixels;
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap)) {
        for (int row = 0; row < height; ++row)
            for (int column = 0; column < width; ++column) pixels.push_back(XGetPixel(image, column, row));
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

std::map<std::string, int> ProgramHarness::windowGeometry(const std::string& window) {
    std::map<std::string, int> geometry;
    std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return geometry;
}

std::filesystem::path ProgramHarness::linkSocket() const {
    return env_.root() / "runtime" / TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() /
           ("link-" + std::to_string(pid()));
}

int ProgramHarness::breakPageLinks() const {
    // Each is shut down through a copy of the program's descriptor, which
    // the test may take from its own descendant.
    const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid(), 0));
    if (process < 0) return 0;
    int broken = 0;
    for (const int descriptor : acceptedConnections(pid(), linkSocket().string())) {
        const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, descriptor, 0));
        if (copy < 0) continue;
        if (::shutdown(copy, SHUT_RDWR) == 0) ++broken;
        ::close(copy);
    }
    ::close(process);
    return broken;
}

namespace {

// /proc/PID/stat: the name (in parentheses, and it may hold both) and the
// fields after it, [0] the state, [1] the parent, [6] the flags. Nothing once
// the process is gone.
struct ProcessStat {
    std::string name;
    std::vector<std::string> fields;
};

std::optional<ProcessStat> statOf(const fs::path& process) {
    const std::string text = readFile(process / "stat");
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    return ProcessStat{text.substr(open + 1, close - open - 1),
                       {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()}};
}

// A process between two programs (a gate becoming the engine, a shell starting
// a script) shows an empty command line for a moment: it is read again until
// it has one. Kernel threads and processes on their way out never get one.
std::string commandLineOf(const fs::path& process) {
    constexpr unsigned long kExiting = 0x4, kKernelThread = 0x200000;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::string line = readFile(process / "cmdline");
        if (!line.empty()) return line;
        const auto stat = statOf(process);
        if (!stat || stat->fields.size() < 7) return "";
        const std::string& state = stat->fields[0];
        const unsigned long flags = std::stoul(stat->fields[6]);
        if (state == "Z" || state == "X" || (flags & (kExiting | kKernelThread))) return "";
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return "";
}

}  // namespace

std::vector<std::pair<int, std::string>> ProgramHarness::childrenOf(int pid) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = statOf(entry.path());
        if (stat && stat->fields.size() > 1 && stat->fields[1] == std::to_string(pid))
            found.emplace_back(std::stoi(name), stat->name);
    }
    return found;
}

std::vector<int> ProgramHarness::webProcesses() const {
    std::vector<int> found;
    for (const auto& [child, name] : childrenOf(pid()))
        if (name.find("WebProces") != std::string::npos) found.push_back(child);
    return found;
}

void ProgramHarness::installURLHandler() {
    const fs::path handler = env_.root() / "bin/url-handler";
    writeFile(handler, "#!/bin/sh\necho \"$1\" >> '" + openedLog().string() + "'\n", true);
    const std::string schemes[] = {"http", "https", "x-custom", "smb"};
    std::string types, defaults = "[Default Applications]\n";
    for (const auto& scheme : schemes) {
        types += "x-scheme-handler/" + scheme + ";";
        defaults += "x-scheme-handler/" + scheme + "=quillon-test-handler.desktop\n";
    }
    // Web pages among files too (the interface's own, opened from its links).
    types += "text/html;";
    defaults += "text/html=quillon-test-handler.desktop\n";
    writeFile(env_.dataHome() / "applications/quillon-test-handler.desktop",
              "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler.string() + " %u\nMimeType=" +
                  types + "\nNoDisplay=true\n");
    writeFile(env_.configHome() / "mimeapps.list", defaults);
}

std::vector<int> ProgramHarness::processesRunning(const std::string& text) {
    std::vector<int> found;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        if (commandLineOf(it->path()).find(text) != std::string::npos && !ended(pid)) found.push_back(pid);
    }
    return found;
}

bool ProgramHarness::ended(int pid) {
    const auto stat = statOf("/proc/" + std::to_string(pid));
    return !stat || stat->fields.empty() || stat->fields[0] == "Z";
}

}  // namespace quillon::test
