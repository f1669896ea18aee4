/*
 * Runs the built program for end-to-end tests from a copied bundle, with its own session bus, a
 * local HTTP server that pages report to, and helpers that read /proc and drive X windows.
 * ReportServer runs a libsoup server on its own thread and GLib context; reports, holds, queued
 * commands and served pages live under one mutex, and tests poll them through waitFor. Child forks
 * each process into a new session and records it in a global set, so endAll can kill every live
 * process group. ProgramHarness builds the bundle and starts dbus-daemon in its constructor and
 * puts the bus address in the environment; start then launches the program, and stop ends the
 * program, the services and the bus in that order. The remaining helpers run commands under a time
 * bound on private GLib contexts, list windows through xdotool and Xlib, and find processes by
 * parent or command line.
 */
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
#include <set>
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

// The server thread creates and owns the context, loop and server; the constructor blocks until
// that thread reports its port (0 if listening failed). `ready` is captured by reference, which
// holds because the constructor does not return before the future's get.
ReportServer::ReportServer() {
    std::promise<int> ready;
    thread_ = std::thread([this, &ready] {
        // Pushed as the thread default so the server's sources attach to this thread's loop rather
        // than to the test thread's default context.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = soup_server_new(nullptr, nullptr);
        // A null path registers the handler for every request; onRequest sorts requests by path
        // itself.
        soup_server_add_handler(server_, nullptr, onRequest, this, nullptr);
        int port = 0;
        // Port 0 lets the system pick a free loopback port; the server's URIs then give the chosen
        // one.
        if (soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) {
            GSList* uris = soup_server_get_uris(server_);
            if (uris) port = g_uri_get_port(static_cast<GUri*>(uris->data));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        }
        ready.set_value(port);
        // Runs until the destructor posts a quit. Afterwards each request still held is answered
        // with 204 and unpaused, so no page is left waiting, and everything is torn down on the
        // thread that created it.
        g_main_loop_run(loop_);
        for (auto& [message, report] : held_) {
            soup_server_message_set_status(message, 204, nullptr);
            soup_server_message_unpause(message);
            g_object_unref(message);
        }
        held_.clear();
        soup_server_disconnect(server_);
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    });
    // The thread sets it straight after its listen, whatever came of that.
    port_ = ready.get_future().get();
}

ReportServer::~ReportServer() {
    // The quit is posted into the server's own context so the loop stops from its own thread; join
    // then waits for the cleanup after g_main_loop_run.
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
    const char* agentHeader = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "User-Agent");
    const std::string agent = agentHeader ? agentHeader : "";
    const char* name = where == "/report" && query ? static_cast<const char*>(g_hash_table_lookup(query, "name")) : nullptr;
    if (name) {
        const char* value = static_cast<const char*>(g_hash_table_lookup(query, "value"));
        // A value that is not valid JSON is parsed without throwing into a discarded value; a
        // missing value becomes JSON null.
        Report report{name, nlohmann::json::parse(value ? value : "null", nullptr, false), agent};
        std::vector<SoupServerMessage*> released;
        {
            std::lock_guard lock(self->mutex_);
            auto hold = self->holds_.find(report.name);
            // A report waits only when holdUntil named a report that must come first and none of
            // that name has arrived. Example: after holdUntil("b", "a"), a "b" arriving before any
            // "a" is paused here, and the later "a" releases it through take.
            const bool waits = hold != self->holds_.end() &&
                               std::none_of(self->reports_.begin(), self->reports_.end(),
                                            [&](const Report& taken) { return taken.name == hold->second; });
            if (waits) {
                // Pausing keeps the HTTP request open; the added reference keeps the message alive
                // until take or the server thread's shutdown unpauses and releases it.
                soup_server_message_pause(message);
                self->held_.emplace_back(SOUP_SERVER_MESSAGE(g_object_ref(message)), std::move(report));
                return;
            }
            // take runs under the lock; the messages it releases are answered only after the lock
            // is dropped.
            released = self->take(std::move(report));
        }
        soup_server_message_set_status(message, 204, nullptr);
        for (SoupServerMessage* held : released) {
            soup_server_message_set_status(held, 204, nullptr);
            soup_server_message_unpause(held);
            g_object_unref(held);
        }
        return;
    }
    if (where == "/report") {
        soup_server_message_set_status(message, 204, nullptr);
        return;
    }
    if (where == "/next") {
        // Lets a page from another origin read the command over fetch.
        soup_message_headers_append(soup_server_message_get_response_headers(message), "Access-Control-Allow-Origin", "*");
        std::lock_guard lock(self->mutex_);
        // 204 with no body when no command is queued.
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
        // Counts every request for a path that reaches here, whether it is then served or gets
        // 404.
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
    // The fixture file is read anew on each request, so a change to it shows on the next fetch.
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

// Appends the report, then releases each held report whose prerequisite has this name and takes it
// in turn, so chains of holds unwind. Example: c held after b, b held after a; taking a releases
// b, whose take releases c, returning both messages. The caller must hold the mutex.
std::vector<SoupServerMessage*> ReportServer::take(Report report) {
    const std::string name = report.name;
    reports_.push_back(std::move(report));
    std::vector<SoupServerMessage*> released;
    for (auto held = held_.begin(); held != held_.end();) {
        // Compares the held report's prerequisite with the name just taken.
        if (holds_[held->second.name] != name) {
            ++held;
            continue;
        }
        released.push_back(held->first);
        Report waiting = std::move(held->second);
        held_.erase(held);
        // The recursive take can erase other entries of held_, so the scan restarts from the
        // beginning instead of keeping an iterator.
        for (SoupServerMessage* more : take(std::move(waiting))) released.push_back(more);
        // Restarting is also what lets a report released deeper in the chain be matched by later
        // held entries.
        held = held_.begin();
    }
    return released;
}

// Applies to reports that arrive afterwards; reports already recorded or held are not looked at
// again.
void ReportServer::holdUntil(const std::string& name, const std::string& after) {
    std::lock_guard lock(mutex_);
    holds_[name] = after;
}

// Values in arrival order, one per report of that name.
std::vector<nlohmann::json> ReportServer::values(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> found;
    for (const auto& report : reports_)
        if (report.name == name) found.push_back(report.value);
    return found;
}

std::vector<std::string> ReportServer::agentsOf(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& report : reports_)
        if (report.name == name) found.push_back(report.agent);
    return found;
}

// Every report as name=value lines for failure messages, the held ones last and marked.
std::string ReportServer::all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& report : reports_) text += report.name + "=" + report.value.dump() + "\n";
    for (const auto& [message, report] : held_) text += report.name + "=" + report.value.dump() + " (held)\n";
    return text;
}

// Commands are handed out first in, first out, one per /next request.
void ReportServer::post(nlohmann::json command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(command));
}

// Replaces any page already given for this path; served pages take precedence over the built-in
// files.
void ReportServer::serve(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
}

std::size_t ReportServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
}

// Polls values until at least count reports of the name exist or the bound passes; the note
// carries a description of the wait and the caller's site while it lasts.
bool ReportServer::waitFor(const std::string& name, std::size_t count, int timeoutMs, CallSite where) const {
    const WaitNote note("report \"" + name + "\" (" + std::to_string(count) + " of them), for up to " +
                            std::to_string(timeoutMs) + " ms",
                        where);
    return waitUntil([&] { return values(name).size() >= count; }, timeoutMs);
}

namespace {
// The children alive, for Child::endAll.
std::mutex childrenMutex;
// Pids of started children not yet waited for; since each child calls setsid, each pid is also its
// process group's id.
std::set<int> liveChildren;
}  // namespace

// The argument pointers are built before fork, so the child only calls setsid, open, dup2 and
// exec. Its stdout and stderr both append to `output`; a failed exec exits with 127. When fork
// fails, pid_ stays negative and nothing is recorded.
Child::Child(const std::vector<std::string>& argv, const fs::path& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string out = output.string();
    pid_ = fork();
    if (pid_ == 0) {
        // Makes the child a session and group leader with id pid_, so kill(-pid_) reaches every
        // process it starts that stays in the group.
        setsid();
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid_ > 0) {
        std::lock_guard lock(childrenMutex);
        liveChildren.insert(pid_);
    }
}

Child::~Child() { stop(); }

// WNOHANG gives 0 while the child lives; once it returns the pid the child is reaped and later
// calls fail, so running stays false.
bool Child::running() const {
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

// Returns the raw wait status for WIFEXITED and friends, or nullopt when nothing was started or
// the child did not end within the bound.
std::optional<int> Child::waitForExit(int timeoutMs) {
    int status = 0;
    if (pid_ <= 0 || !waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs))
        return std::nullopt;
    std::lock_guard lock(childrenMutex);
    liveChildren.erase(pid_);
    return status;
}

// Waits up to 20 s for a child that was sent SIGKILL; if it is still there, the failure records
// its command line and stat, and the pid leaves the live set either way.
void Child::reap() {
    // SIGKILL ends a process at once unless it sleeps in the kernel.
    if (!waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; }, 20000))
        ADD_FAILURE() << "process " << pid_ << " (" << readFile("/proc/" + std::to_string(pid_) + "/cmdline")
                      << ") did not end within 20 s of SIGKILL; state: " << readFile("/proc/" + std::to_string(pid_) + "/stat");
    std::lock_guard lock(childrenMutex);
    liveChildren.erase(pid_);
}

// SIGTERM goes to the whole group with 5 s to end, then SIGKILL to the group.
void Child::stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    int status = 0;
    bool ended = waitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 5000);
    if (!ended) {
        kill(-pid_, SIGKILL);
        reap();
    }
    {
        std::lock_guard lock(childrenMutex);
        liveChildren.erase(pid_);
    }
    // Whatever is left of its session (the engine's helper processes) goes too.
    waitUntil([&] { return kill(-pid_, 0) != 0; }, 3000);
    kill(-pid_, SIGKILL);
    // Marks the child as ended so a second stop or crash, and the destructor, do nothing.
    pid_ = -1;
}

// Only the leader is killed, not the group: the processes it started keep running, which lets a
// test watch what they do after the program's sudden end.
void Child::crash() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap();
    pid_ = -1;
}

// Kills each live group without waiting or removing entries from the set.
void Child::endAll() {
    std::lock_guard lock(childrenMutex);
    for (const int pid : liveChildren) kill(-pid, SIGKILL);
}

// Copies the binary and a few resources into a fresh bundle, links the built lib folder instead of
// copying it, writes the given config and the default Info.json, then starts a private
// dbus-daemon.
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
    // With --print-address=1 the daemon writes its address and a newline to stdout, which goes
    // into bus.txt; waiting for the newline keeps a partly written address from being taken.
    if (!waitUntil([&] {
            address = readFile(busOutput);
            return address.find('\n') != std::string::npos;
        }, 30000))
        throw std::runtime_error("the test's session bus gave no address within 30 s: " + address);
    address = address.substr(0, address.find('\n'));
    // connectToTestBus reads this variable back from the environment.
    env_.setVariable("DBUS_SESSION_BUS_ADDRESS", address);
    env_.setVariable("NO_AT_BRIDGE", "1");
}

// Stops everything first so the program's output is complete before it is searched for sanitizer
// reports.
ProgramHarness::~ProgramHarness() {
    stop();
#ifdef QUILLON_SANITIZER_RUNTIME
    // A finding in the web process ends only that process; the test still fails on it.
    const std::string out = output();
    EXPECT_EQ(out.find("ERROR: AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
#endif
}

// Must come before start, since the variables are taken from the environment the program inherits
// at fork.
void ProgramHarness::captureSystemLog() {
#ifdef QUILLON_SYSLOG_CAPTURE
    env_.setVariable("QUILLON_TEST_SYSLOG", systemLog().string());
    preload(QUILLON_SYSLOG_CAPTURE);
#else
    // Only the end-to-end tests build the capturing library.
    throw std::logic_error("this program is built without the system log capture");
#endif
}

// The new library goes first, separated by a space from whatever was already preloaded.
void ProgramHarness::preload(const std::string& library) {
    const char* current = std::getenv("LD_PRELOAD");
    env_.setVariable("LD_PRELOAD", current && *current ? library + " " + current : library);
}

namespace {
// Runs the context until `done` or until the bound has passed; whether done.
bool iterateUntil(GMainContext* context, const bool& done, int timeoutMs) {
    // The timer sets `late` once the bound passes; without it, an iteration that blocks could wait
    // for ever.
    bool late = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeoutMs));
    g_source_set_callback(timer, +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &late, nullptr);
    g_source_attach(timer, context);
    while (!done && !late) g_main_context_iteration(context, TRUE);
    // The timer is destroyed before return because its callback points at the local `late`.
    g_source_destroy(timer);
    g_source_unref(timer);
    return done;
}
}  // namespace

// Connects asynchronously on a private context so the wait has a bound. On success the caller owns
// the connection; on failure or time-out it returns null and puts the reason into `problem`.
GDBusConnection* connectWithin(const std::string& address, GDBusConnectionFlags flags, int timeoutMs,
                               std::string& problem, CallSite where) {
    const WaitNote note("a D-Bus connection to " + address + ", for up to " + std::to_string(timeoutMs) + " ms", where);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    struct Outcome {
        bool done = false;
        GDBusConnection* bus = nullptr;
        std::string problem;
    } outcome;
    g_dbus_connection_new_for_address(
        address.c_str(), flags, nullptr, cancellable, +[](GObject*, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<Outcome*>(data);
            GError* error = nullptr;
            outcome->bus = g_dbus_connection_new_for_address_finish(result, &error);
            if (error) {
                outcome->problem = error->message;
                g_error_free(error);
            }
            outcome->done = true;
        }, &outcome);
    // After cancelling, the context is run until the callback has come, since the callback writes
    // into `outcome` on this stack frame.
    if (!iterateUntil(context, outcome.done, timeoutMs)) {
        g_cancellable_cancel(cancellable);
        while (!outcome.done) g_main_context_iteration(context, TRUE);
        if (outcome.bus) g_object_unref(outcome.bus);
        outcome.bus = nullptr;
        outcome.problem = "no connection within " + std::to_string(timeoutMs) + " ms";
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    problem = outcome.problem;
    return outcome.bus;
}

namespace {
// A client of the test's message bus, authenticated, at the address the constructor put into the
// environment.
GDBusConnection* connectToTestBus(int timeoutMs, std::string& problem) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return connectWithin(address ? address : "",
                         GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         timeoutMs, problem);
}
}  // namespace

// Builds the object path from the bundle identifier, dots to slashes ("a.b.c" gives "/a/b/c"), and
// calls org.gtk.Actions.List there, which GApplication exports; a reply within the bound shows the
// program's main loop is handling requests.
bool ProgramHarness::answersOnItsMainLoop(int timeoutMs) const {
    const std::string identifier = nlohmann::json::parse(readFile(bundle_ / "Info.json"))["CFBundleIdentifier"];
    std::string path = "/" + identifier;
    std::replace(path.begin(), path.end(), '.', '/');
    std::string problem;
    GDBusConnection* bus = connectToTestBus(timeoutMs, problem);
    if (!bus) {
        ADD_FAILURE() << "the test's session bus: " << problem;
        return false;
    }
    const WaitNote note("the program's answer on the session bus, for up to " + std::to_string(timeoutMs) + " ms");
    GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), path.c_str(), "org.gtk.Actions", "List",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs,
                                                  nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    return reply != nullptr;
}

// Replaces the fixture pages with the shipped interface, opens its content policy's connect-src to
// the report server, adds the driver script before the last </body>, and appends the port to the
// main page. Throws when either marker is missing from index.html.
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
    // The first occurrence of the policy is replaced, and the last </body>.
    page.replace(page.find(policy), policy.size(), "connect-src http://127.0.0.1:" + std::to_string(server_.port()));
    page.replace(page.rfind(script), script.size(), "<script src=\"e2e-driver.js\"></script></body>");
    writeFile(publicFolder / "index.html", page);
    nlohmann::json config = nlohmann::json::parse(readFile(publicFolder / "config.json"));
    // The shipped main page is taken to have no query of its own: "?port=" is appended as is.
    config["main"] = config["main"].get<std::string>() + "?port=" + std::to_string(server_.port());
    writeFile(publicFolder / "config.json", config.dump(2));
}

namespace {
// A service of the tests on the private bus, once it says that it is ready.
std::unique_ptr<Child> startService(const std::vector<std::string>& argv, const fs::path& output) {
    // Readiness is the word "ready" in the service's output; on a time-out the throw destroys the
    // Child, which stops it.
    auto service = std::make_unique<Child>(argv, output);
    if (!waitUntil([&] { return readFile(output).find("ready") != std::string::npos; }, 30000))
        throw std::runtime_error(argv.front() + " did not say that it is ready within 30 s: " + readFile(output));
    return service;
}
}  // namespace

// Without clickEach the service is started with "manual"; clickNotification then clicks
// notifications one at a time.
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

// Does nothing when no keyring service was started.
void ProgramHarness::answerKeyringPrompt() {
    if (keyring_) kill(keyring_->pid(), SIGUSR1);
}

// Throws instead of recording a failure, with the bus's error message when there is one.
void ProgramHarness::clickNotification(int id) {
    std::string problem;
    GDBusConnection* bus = connectToTestBus(10000, problem);
    if (!bus) throw std::runtime_error("the test's session bus: " + problem);
    const WaitNote note("the notification service's click");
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

// One JSON record per log line; lines that are not objects with a summary are skipped.
std::vector<nlohmann::json> ProgramHarness::notifications() const {
    std::vector<nlohmann::json> shown;
    std::istringstream lines(readFile(notificationLog()));
    for (std::string line; std::getline(lines, line);) {
        nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.contains("summary")) shown.push_back(std::move(record));
    }
    return shown;
}

// The sanitizer runtime goes into LD_PRELOAD only around the fork and is put back right after, so
// the test process's environment is unchanged for later children.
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
    // Assigning destroys any previous Child after the new one is started, which stops the old one
    // unless crash already ended it.
    program_ = std::make_unique<Child>(argv, env_.root() / "program.out");
#ifdef QUILLON_SANITIZER_RUNTIME
    if (previous) setenv("LD_PRELOAD", previous->c_str(), 1);
    else unsetenv("LD_PRELOAD");
#endif
}

// The program and the services end first, while the bus they use is still there.
void ProgramHarness::stop() {
    program_.reset();
    notifications_.reset();
    keyring_.reset();
    bus_.reset();
}

void ProgramHarness::crash() {
    if (program_) program_->crash();
}

// Every start appends to the same file, so this holds the output of all runs.
std::string ProgramHarness::output() const { return readFile(env_.root() / "program.out"); }

// Concatenates the .log files in the program's log folder; a missing folder gives empty text
// instead of throwing.
std::string ProgramHarness::logText() const {
    const fs::path logs =
        env_.stateHome() / TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() / "logs";
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logs, error))
        if (entry.path().extension() == ".log") text += readFile(entry.path());
    return text;
}

// Returns the command's stdout, or nullopt with a test failure at the caller's site when it cannot
// start or does not end within the bound; stderr is discarded.
std::optional<std::string> outputOf(const std::vector<std::string>& argv, int timeoutMs, CallSite where) {
    std::string command;
    for (const auto& word : argv) command += (command.empty() ? "" : " ") + word;
    const WaitNote note(command + ", for up to " + std::to_string(timeoutMs) + " ms", where);
    std::vector<const char*> args;
    for (const auto& word : argv) args.push_back(word.c_str());
    args.push_back(nullptr);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_newv(
        args.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error);
    if (!process) {
        ADD_FAILURE_AT(where.file, where.line) << command << " did not start: " << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    // Its own context: the test's thread may run the default one elsewhere.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    struct Outcome {
        bool done = false;
        std::optional<std::string> out;
    } outcome;
    // When finish fails, `out` stays empty, so the caller gets nullopt.
    g_subprocess_communicate_utf8_async(process, nullptr, cancellable, +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* outcome = static_cast<Outcome*>(data);
        char* out = nullptr;
        if (g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr, nullptr))
            outcome->out = out ? out : "";
        g_free(out);
        outcome->done = true;
    }, &outcome);
    if (!iterateUntil(context, outcome.done, timeoutMs)) {
        // A cancelled read ends at once, whatever the process does.
        g_cancellable_cancel(cancellable);
        // Forcing the exit keeps the command from outliving the wait.
        g_subprocess_force_exit(process);
        while (!outcome.done) g_main_context_iteration(context, TRUE);
        outcome.out.reset();
        ADD_FAILURE_AT(where.file, where.line)
            << command << " did not end within " << timeoutMs << " ms; it was killed";
    }
    g_object_unref(cancellable);
    g_object_unref(process);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return outcome.out;
}

std::string ProgramHarness::xdotool(const std::vector<std::string>& arguments, CallSite where) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // An empty string both when xdotool printed nothing and when it failed.
    return outputOf(argv, 30000, where).value_or("");
}

namespace {
// Splits on newlines and drops empty lines.
std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> found;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        if (!line.empty()) found.push_back(line);
    return found;
}
}  // namespace

std::vector<std::string> ProgramHarness::windowsNamed(const std::string& title) {
    // The title is anchored at both ends so only windows with exactly this name match.
    return lines(xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}));
}

std::vector<std::string> ProgramHarness::visibleWindowsOf(int pid) {
    return lines(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
}

// Polls for up to 20 s until the process shows a window; empty if none appeared.
std::vector<std::string> ProgramHarness::mainWindowOf(int pid) {
    std::vector<std::string> shown;
    waitUntil([&] { return !(shown = visibleWindowsOf(pid)).empty(); }, 20000);
    return shown;
}

// Takes a window of the process not in `shown` (the last one listed if there are several) and
// focuses it; empty when none appeared or focusing failed.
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
    // Compared as the whole output, so exactly one focused window with this id counts.
    return waitUntil([&] { return lines(xdotool({"getwindowfocus"})) == std::vector<std::string>{window}; }, 5000);
}

// Sends WM_DELETE_WINDOW, as a window manager does for a close button; the id is the decimal form
// xdotool prints.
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

// Row-major pixels of a screen rectangle, width times height values, or none when XGetImage fails.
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

// Reads xdotool's KEY=value lines: "WIDTH=800" gives geometry["WIDTH"] == 800.
std::map<std::string, int> ProgramHarness::windowGeometry(const std::string& window) {
    std::map<std::string, int> geometry;
    std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
    for (std::string line; std::getline(lines, line);)
        if (auto eq = line.find('='); eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    return geometry;
}

// runtime/<bundle identifier>/link-<program pid>, with the identifier from the default Info.json.
std::filesystem::path ProgramHarness::linkSocket() const {
    return env_.root() / "runtime" / TestBundle::defaultInfo()["CFBundleIdentifier"].get<std::string>() /
           ("link-" + std::to_string(pid()));
}

// Shutting down a copy of a descriptor acts on the shared socket, so the program's side of each
// accepted connection sees it closed. Returns how many were shut down; 0 when the program's pidfd
// cannot be opened.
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
    // Field i here is field i + 3 of /proc/PID/stat, so [0] is field 3 and [6] is field 9.
    std::vector<std::string> fields;
};

std::optional<ProcessStat> statOf(const fs::path& process) {
    const std::string text = readFile(process / "stat");
    const auto open = text.find('('), close = text.rfind(')');
    // rfind for the closing parenthesis, since the name may itself hold one.
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    return ProcessStat{text.substr(open + 1, close - open - 1),
                       {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()}};
}

// A process between two programs (a gate becoming the engine, a shell starting
// a script) shows an empty command line for a moment: it is read again until
// it has one. Kernel threads and processes on their way out never get one.
std::string commandLineOf(const fs::path& process) {
    // The kernel's per-process flags for a process that is exiting and for a kernel thread, as
    // given in stat field 9.
    constexpr unsigned long kExiting = 0x4, kKernelThread = 0x200000;
    // An exec takes milliseconds; the bound is in time, so that a busy
    // machine's slow sleeps do not stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string line = readFile(process / "cmdline");
        if (!line.empty()) return line;
        const auto stat = statOf(process);
        // An unreadable or short stat means the process is gone: no command line will come.
        if (!stat || stat->fields.size() < 7) return "";
        const std::string& state = stat->fields[0];
        const unsigned long flags = std::stoul(stat->fields[6]);
        if (state == "Z" || state == "X" || (flags & (kExiting | kKernelThread))) return "";
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return "";
}

}  // namespace

// Direct children only, matched by the parent field; names are the kernel's short command names
// from stat.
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

// Waits for proxy-state.json to name an engine pid that has exactly one child, and returns that
// child's pid; 0 if that never happens within waitUntil's bound.
int ProgramHarness::engineOf(const std::filesystem::path& dataFolder) {
    int engine = 0;
    waitUntil([&] {
        const auto record = nlohmann::json::parse(readFile(dataFolder / "proxy-state.json"), nullptr, false);
        if (!record.is_object() || !record.contains("engine") || !record["engine"].contains("pid")) return false;
        const auto below = childrenOf(record["engine"]["pid"].get<int>());
        engine = below.size() == 1 ? below.front().first : 0;
        return engine != 0;
    });
    return engine;
}

// "WebProces" because the kernel keeps 15 characters of a process name.
std::vector<int> ProgramHarness::webProcesses() const {
    std::vector<int> found;
    for (const auto& [child, name] : childrenOf(pid()))
        if (name.find("WebProces") != std::string::npos) found.push_back(child);
    return found;
}

// The handler script appends each URL it gets to the opened log; the desktop entry and
// mimeapps.list make it the default for the listed schemes and for text/html.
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

// Pids whose command line contains `text` and that have not ended, minus forked copies. Example: a
// shell 10 running the helper forks 11 before its exec; both show the same command line and 11's
// parent is 10, so only 10 is returned.
std::vector<int> ProgramHarness::processesRunning(const std::string& text) {
    // A shell forks before it runs each command: until the child's exec it is
    // a copy of its parent, the same command line, and not a program of its own.
    struct Match {
        int pid;
        std::string parent, commandLine;
    };
    std::vector<Match> matches;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int pid = std::stoi(name);
        std::string line = commandLineOf(it->path());
        // ended is checked after commandLineOf, which may wait up to 2 s, during which the process
        // can end.
        if (line.find(text) == std::string::npos || ended(pid)) continue;
        const auto stat = statOf(it->path());
        matches.push_back({pid, stat && stat->fields.size() > 1 ? stat->fields[1] : "", std::move(line)});
    }
    std::vector<int> found;
    for (const Match& match : matches) {
        const bool copy = std::any_of(matches.begin(), matches.end(), [&](const Match& other) {
            return std::to_string(other.pid) == match.parent && other.commandLine == match.commandLine;
        });
        if (!copy) found.push_back(match.pid);
    }
    return found;
}

// A zombie counts as ended: it has exited and waits only to be reaped.
bool ProgramHarness::ended(int pid) {
    const auto stat = statOf("/proc/" + std::to_string(pid));
    return !stat || stat->fields.empty() || stat->fields[0] == "Z";
}

}  // namespace quillon::test
