#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "TestEnvironment.h"

namespace quillon::test {

// What the test pages report: GET /report?name=...&value=<JSON>. It also
// serves the page of another origin, /cross.html.
class ReportServer {
public:
    ReportServer();
    ~ReportServer();
    int port() const { return port_; }
    std::vector<nlohmann::json> values(const std::string& name) const;
    // Every report so far, for failure messages.
    std::string all() const;
    // Waits for the given number of reports of a name; false on time-out.
    bool waitFor(const std::string& name, std::size_t count = 1, int timeoutMs = 30000, CallSite where = {}) const;
    // Queues a command for a page that asks for them: GET /next answers the
    // oldest one (204 when there is none), to pages of any origin.
    void post(nlohmann::json command);

    // A response of the test's own at a path, with further headers.
    struct Page {
        std::string contentType;
        std::string body;
        std::map<std::string, std::string> headers;
    };
    void serve(const std::string& path, Page page);
    // How often a path was asked for.
    std::size_t requests(const std::string& path) const;
    // The User-Agent of each report of a name: a page's reports travel on
    // connections of their own, so only the name tells them apart.
    std::vector<std::string> agentsOf(const std::string& name) const;
    // Reports of the name are taken only once a report named `after` has
    // been: the server sees two reports sent one after the other the other
    // way round, as a busy machine may deliver them.
    void holdUntil(const std::string& name, const std::string& after);

private:
    static void onRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query, gpointer self);
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    SoupServer* server_ = nullptr;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    struct Report {
        std::string name;
        nlohmann::json value;
        std::string agent;
    };
    // Records a report (the lock held); the held messages that it releases.
    std::vector<SoupServerMessage*> take(Report report);
    std::vector<Report> reports_;
    std::map<std::string, std::string> holds_;  // held name -> the name it waits for
    std::vector<std::pair<SoupServerMessage*, Report>> held_;
    std::map<std::string, Page> pages_;
    std::map<std::string, std::size_t> requests_;
    std::deque<nlohmann::json> commands_;
};

// Runs the program and gives its standard output. When it has not ended
// within the bound it is killed, the test fails there, and there is none.
std::optional<std::string> outputOf(const std::vector<std::string>& argv, int timeoutMs, CallSite where = {});

// A D-Bus connection to the address, made within the bound; none, and the
// reason in `problem`, otherwise.
GDBusConnection* connectWithin(const std::string& address, GDBusConnectionFlags flags, int timeoutMs,
                               std::string& problem, CallSite where = {});

// A child process in a session of its own; stopping it ends the whole
// session (the web engine's processes too).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::filesystem::path& output);
    ~Child();
    int pid() const { return pid_; }
    bool running() const;
    // The wait status once the child has ended by itself; none on time-out.
    std::optional<int> waitForExit(int timeoutMs = 20000);
    void stop();
    // SIGKILL for the child alone, as in a crash: the rest of its session
    // (an engine it started) is left running and no longer this object's.
    void crash();
    // SIGKILL for the sessions of every child still running, from any
    // thread: a test out of time frees the waits that are stuck on them.
    static void endAll();

private:
    // Reaps the child, which has been sent SIGKILL; a failure of the test
    // when it does not end within the bound.
    void reap();
    int pid_ = -1;
};

// The program from a test bundle: bin/ copied (the bundle is found from the
// executable's real path), lib/ and the interface file from the built bundle,
// the web interface from tests/fixtures/e2e/public with the given
// configuration. Runs with a temporary HOME and a private session bus.
class ProgramHarness {
public:
    explicit ProgramHarness(nlohmann::json config);
    ~ProgramHarness();

    // The web interface of resources/public in place of the test pages, as
    // shipped but for a driver script (tests/fixtures/e2e/driver.js) that
    // runs the commands posted to reports() and may reach that server.
    void useShippedInterface();

    // The program's system log lines go to systemLog() ("<priority> <message>"
    // a line) instead of the system's log. Before start().
    void captureSystemLog();
    std::filesystem::path systemLog() const { return env_.root() / "syslog.txt"; }

    // The library goes in front of the program with LD_PRELOAD. Before start().
    void preload(const std::string& library);

    // Starts the notification service of the tests on the private bus. It
    // clicks each notification a moment after it shows, or, when not, only
    // those that clickNotification() names.
    void startNotificationService(bool clickEach = true);
    void clickNotification(int id);
    // What the notification service was asked to show so far, one object each.
    std::vector<nlohmann::json> notifications() const;
    // Starts a Secret Service of the tests on the private bus whose one item,
    // holding the value, is locked: each unlock opens a prompt that stays open
    // until answerKeyringPrompt().
    void startLockedKeyring(const std::string& value);
    void answerKeyringPrompt();
    // The names of the calls that it took, one a line.
    std::string keyringCalls() const { return readFile(env_.root() / "keyring-calls.txt"); }
    // The program, with further arguments on its command line.
    void start(const std::vector<std::string>& arguments = {});
    void stop();
    // The program ends as in a crash; what it started keeps running.
    void crash();
    // Ends the program alone; start() runs it again with the same home.
    void stopProgram() { program_.reset(); }

    ReportServer& reports() { return server_; }
    // The running program; none before start().
    Child* program() const { return program_.get(); }
    // The run's temporary folder, for the test's own files.
    const std::filesystem::path& root() const { return env_.root(); }
    const std::filesystem::path& bundle() const { return bundle_; }
    std::filesystem::path notificationLog() const { return env_.root() / "notifications.jsonl"; }
    std::string output() const;
    // What the program wrote to its log files.
    std::string logText() const;
    const std::filesystem::path home() const { return env_.home(); }
    // The program's process id (-1 before start()).
    int pid() const { return program_ ? program_->pid() : -1; }
    // The program's link socket, in its folder of the run's runtime folder.
    std::filesystem::path linkSocket() const;
    // Breaks the program's connections to its page processes at the
    // program's end, as a failing socket would; how many it broke.
    int breakPageLinks() const;

    // Whether the program answers, within the time, a call on the session bus
    // that its main loop serves (its application's action list): the loop runs.
    bool answersOnItsMainLoop(int timeoutMs = 5000) const;

    // xdotool with the given arguments; its standard output (empty, and the
    // test failed, when it does not end within 30 s).
    static std::string xdotool(const std::vector<std::string>& arguments, CallSite where = {});
    // Windows whose title is exactly the text.
    static std::vector<std::string> windowsNamed(const std::string& title);
    // The visible top-level windows that a process put on the display.
    static std::vector<std::string> visibleWindowsOf(int pid);
    // Waits until the process shows its main window: then its only visible one.
    static std::vector<std::string> mainWindowOf(int pid);
    // Waits until the process shows one window more than those it has shown
    // already (a panel, a dialog) and gives it the keyboard; its id, or empty.
    static std::string waitForNewWindow(int pid, const std::vector<std::string>& shown, int timeoutMs = 20000);
    // Gives a window the keyboard and returns once the display says it has it.
    static bool focus(const std::string& window);
    // What the window manager sends when the user closes a window.
    static void closeWindow(const std::string& window);
    // The screen's pixels in a rectangle (root coordinates), row by row.
    static std::vector<unsigned long> screenPixels(int x, int y, int width, int height);
    // xdotool's geometry of a window: X, Y, WIDTH, HEIGHT.
    static std::map<std::string, int> windowGeometry(const std::string& window);
    // The processes whose parent is pid: their ids and names.
    static std::vector<std::pair<int, std::string>> childrenOf(int pid);
    // The engine that the data folder's state record names, waited for until it
    // is exactly one: the child of its gate (the gate keeps the engine's path in
    // its command line too, so a scan by path finds both). 0 when there is none.
    static int engineOf(const std::filesystem::path& dataFolder);
    // The program's page processes (the kernel keeps 15 characters of a name).
    std::vector<int> webProcesses() const;
    // A handler of the test for http, https, the schemes x-custom and smb and
    // HTML files (the desktop's default for them in the temporary home): the addresses
    // it was started with, one a line, go to openedLog().
    void installURLHandler();
    std::filesystem::path openedLog() const { return env_.root() / "opened.txt"; }
    // The processes (not yet ended) whose command line holds the text.
    static std::vector<int> processesRunning(const std::string& text);
    // The process has ended (or never was).
    static bool ended(int pid);

private:
    TempEnvironment env_;
    ReportServer server_;
    std::filesystem::path bundle_;
    std::unique_ptr<Child> bus_;
    std::unique_ptr<Child> notifications_;
    std::unique_ptr<Child> keyring_;
    std::unique_ptr<Child> program_;
};

}  // namespace quillon::test
