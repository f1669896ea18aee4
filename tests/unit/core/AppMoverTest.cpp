/*
 * Exercises AppMover's offer to move a started bundle into an Applications folder, and what it
 * does afterwards. FakeHost stands in for the application, the workspace and this process, a
 * scripted alert presenter gives the button answers, and fixture scripts act as the relaunched
 * program and the administrator runner. SetUp installs these shared objects and TearDown clears
 * them. Each test builds a bundle with makeBundle, queues alert answers and calls moveIfNecessary.
 * It then checks files, alerts and runner calls, uses waitForExit to drive the GLib main loop
 * until exitProcess is called, and uses waitForLaunch to read the note left by the relaunched
 * program.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <fstream>
#include <set>
#include <sstream>

#include "TestEnvironment.h"
#include "platform/fake/ScriptedAlertPresenter.h"
#include "quillon/core/AppMover.h"
#include "quillon/core/Bundle.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

namespace {

// The alerts here have one button, so answering Install accepts the move; any other value, such as
// Install + 1, declines it.
constexpr long Install = AlertPresenter::FirstButtonReturn;

// A child that dies with the test process, even when that one crashes, and
// that holds none of its output streams.
pid_t spawn(const std::vector<std::string>& arguments) {
    // The pointers come from the caller's strings, which outlive execv because the vector is held
    // by reference and fork copies the memory; the nullptr terminator is required by execv.
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Read before fork so the child can tell whether its parent died before prctl took effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends SIGKILL to the child when its parent exits, even if the parent crashed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent is already gone, the death signal would never arrive, so the child quits
        // at once.
        if (getppid() != parent) _exit(1);
        // Descriptors 0, 1 and 2 all point at /dev/null, so the child keeps none of the test's
        // streams open.
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    return pid;
}

// Takes the pid by reference and sets it to -1, so a second call, such as the destructor after
// exitProcess, does nothing.
void endChild(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Reaping here leaves no zombie behind.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Gone, or a zombie that nobody has reaped yet.
bool hasEnded(pid_t pid) {
    // The stat line reads "pid (comm) state ...", and comm may hold ')' or blanks, so the search
    // is for the last ')'. In "42 (sleep) Z 1", the three characters after it are " Z ". An empty
    // read counts as gone.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// The application object, the workspace and "this process" of a test: the
// process that the relaunch waits for is a child standing in for the test
// process, ended when the move asks this process to exit.
class FakeHost : public AppMover::Host {
public:
    // The sleeping child lives for 120 s, longer than any test; its pid is the one
    // processIdentifier reports, so the relaunch waits for it.
    FakeHost() : standIn_(spawn({"/bin/sleep", "120"})) {}
    ~FakeHost() override { endChild(standIn_); }

    bool isActive() override { return active; }
    void activate() override {
        ++activations;
        active = true;
    }
    void terminate() override { ++terminations; }
    void open(const fs::path& bundle) override { opened.push_back(bundle); }
    // Paths in readOnly count as unwritable even though root could write them; all other paths go
    // to the base check.
    bool isWritableFile(const fs::path& path) override {
        return !readOnly.count(path) && Host::isWritableFile(path);
    }
    int processIdentifier() override { return standIn_; }
    int standIn() const { return standIn_; }
    void exitProcess(int status) override {
        exitStatus = status;
        endChild(standIn_);
    }

    bool active = false;
    int activations = 0;
    int terminations = 0;
    std::vector<fs::path> opened;
    std::set<fs::path> readOnly;  // what the test user may not write (the tests run as root)
    std::optional<int> exitStatus;

private:
    pid_t standIn_;
};

struct Launch {
    std::string program;
    pid_t pid = -1;
    std::string awaited;  // "ended" when it started after the process it waited for
};

// Probes by setting a user attribute on a scratch file; some filesystems reject user attributes,
// and tests skip their attribute checks there.
bool supportsUserAttributes(const fs::path& folder) {
    fs::path probe = folder / ".xattr-probe";
    writeFile(probe, "");
    bool supported = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return supported;
}

// lgetxattr does not follow symlinks, and values longer than 256 bytes fail; any error, including
// a missing attribute, gives nullopt.
std::optional<std::string> attribute(const fs::path& path, const char* name) {
    char value[256];
    ssize_t size = lgetxattr(path.c_str(), name, value, sizeof value);
    if (size < 0) return std::nullopt;
    return std::string(value, size);
}

class AppMoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The relaunched program is an orphan: it comes back to this process,
        // which reaps it, rather than to an init that may not.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // All of these are process-wide settings; TearDown resets each one so the next test does
        // not see a stale host or presenter.
        AppMover::setLocalApplicationsDirectory(machineApps);
        AlertPresenter::setShared(alerts);
        newHost();
        env.setVariable("QUILLON_TEST_RUNNER_LOG", runnerLog.string());
    }

    void TearDown() override {
        AppMover::setHost(nullptr);
        AlertPresenter::setShared(nullptr);
        AppMover::setLocalApplicationsDirectory({});
    }

    void newHost() {
        host = std::make_shared<FakeHost>();
        AppMover::setHost(host);
        env.setVariable("QUILLON_TEST_AWAITED_PID", std::to_string(host->standIn()));
    }

    // A bundle with a program that notes its start and a resource, made main.
    std::unique_ptr<TestBundle> makeBundle(const fs::path& parent, const std::string& runner = "admin-runner-success.sh") {
        auto bundle = std::make_unique<TestBundle>(parent);
        // The launch-recorder fixture becomes the bundle's program, which the relaunch runs;
        // waitForLaunch reads the note it leaves.
        fs::copy_file(fixture("launch-recorder.sh"), bundle->path() / "bin/quillon");
        writeFile(bundle->resources() / "public/index.html", "<p>new</p>");
        // The runner fixture chosen here (success, cancel or failure) decides how the
        // administrator path ends.
        bundle->setInfo("QuillonAdministratorRunner", fixture(runner).string());
        return bundle;
    }

    // Lets the main loop run until the move ends this process (the fake's exit).
    bool waitForExit() {
        // Each poll first drains every pending main-loop source, since the move's exit and
        // relaunch only happen as that work runs.
        return waitUntil([&] {
            while (g_main_context_iteration(nullptr, FALSE)) {}
            return host->exitStatus.has_value();
        });
    }

    // Waits for the relaunched program of the installed bundle and for its end.
    // An orphan is reaped here; a direct child is left to GIO, which started it.
    std::optional<Launch> waitForLaunch(const fs::path& installed, bool orphan = true) {
        // The note holds three lines: the program path, its pid, and the awaited state.
        fs::path note = installed / "launched";
        if (!waitUntil([&] { return fs::exists(note); })) return std::nullopt;
        std::istringstream lines(readFile(note));
        Launch launch;
        std::string pid;
        std::getline(lines, launch.program);
        std::getline(lines, pid);
        std::getline(lines, launch.awaited);
        launch.pid = std::stoi(pid);
        // The result of this wait is ignored; the launch is returned even if the process has not
        // ended by the timeout.
        waitUntil([&] {
            if (!orphan) return hasEnded(launch.pid);
            // WNOHANG keeps the poll from blocking; a negative result means the pid is not a child
            // to reap, so /proc decides instead.
            pid_t reaped = waitpid(launch.pid, nullptr, WNOHANG);
            return reaped == launch.pid || (reaped < 0 && hasEnded(launch.pid));
        });
        return launch;
    }

    std::vector<std::vector<std::string>> runnerCalls() {
        std::vector<std::vector<std::string>> calls;
        std::string text = readFile(runnerLog);
        std::size_t start = 0;
        // Records end in "\0\n" and arguments inside a record are split by "\0", so "a\0b\0\n"
        // gives ["a", "b"]. The string needs an explicit length of 2 because the literal holds a
        // NUL.
        for (std::size_t end; (end = text.find(std::string("\0\n", 2), start)) != std::string::npos; start = end + 2) {
            std::vector<std::string> arguments;
            std::string record = text.substr(start, end - start);
            std::size_t from = 0;
            for (std::size_t zero; (zero = record.find('\0', from)) != std::string::npos; from = zero + 1)
                arguments.push_back(record.substr(from, zero - from));
            arguments.push_back(record.substr(from));
            calls.push_back(arguments);
        }
        return calls;
    }

    // env is declared first so that the path members below can be built from it; member order
    // matters here.
    TempEnvironment env;
    fs::path userApps = env.home() / "Applications";
    fs::path machineApps = env.root() / "opt/Applications";
    fs::path downloads = env.root() / "Downloads";
    fs::path runnerLog = env.root() / "runner.log";
    std::shared_ptr<fake::ScriptedAlertPresenter> alerts = std::make_shared<fake::ScriptedAlertPresenter>();
    std::shared_ptr<FakeHost> host;
};

const std::string kMessage = "将QuillonTest移动到应用程序文件夹";
const std::string kInformative = "QuillonTest 不支持从 DMG 安装包直接启动，请点击按钮完成自动安装.";
const std::string kAdministratorSentence = " 您需要授予管理员权限以完成这一步骤。";

TEST_F(AppMoverTest, BundlesInOrBelowAnApplicationsFolderStay) {
    fs::create_directories(userApps);
    // Cases that name "Applications" exactly, or lie below it, stay put; a different case or a
    // suffix such as "Applications2" makes the mover ask.
    struct Case { fs::path parent; bool asks; } cases[] = {
        {userApps, false},
        {machineApps, false},
        {env.root() / "media/Applications/sub", false},
        {env.root() / "Volumes/Applications", false},
        {env.home() / "ApplicationsOld", false},  // a plain text prefix of the user's folder
        {env.root() / "media/applications", true},
        {env.root() / "media/Applications2", true},
    };
    std::size_t expectedAlerts = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.parent);
        auto bundle = makeBundle(c.parent);
        // No answer is queued, so the scripted alert comes back closed.
        AppMover::moveIfNecessary();  // the alert is closed: nothing moves
        // The bool adds 1 only for cases that ask.
        expectedAlerts += c.asks;
        EXPECT_EQ(alerts->shown().size(), expectedAlerts);
        EXPECT_TRUE(fs::exists(bundle->path() / "bin/quillon"));
    }
    EXPECT_EQ(host->exitStatus, std::nullopt);
    EXPECT_EQ(host->terminations, 0);
}

TEST_F(AppMoverTest, NothingIsAskedWithoutAFolderAnApplicationOrAName) {
    auto bundle = makeBundle(downloads);
    AppMover::moveIfNecessary();  // neither Applications folder exists
    fs::create_directories(userApps);
    AppMover::setHost(nullptr);
    AppMover::moveIfNecessary();
    AppMover::setHost(host);
    // A name that is not a string is treated like a missing one, so no alert is shown.
    bundle->setInfo("CFBundleName", 7);
    AppMover::moveIfNecessary();
    EXPECT_TRUE(alerts->shown().empty());
    EXPECT_EQ(host->activations, 0);

    bundle->setInfo("CFBundleName", "QuillonTest");
    alerts->answer(Install + 1);  // anything but the one button ends the call
    AppMover::moveIfNecessary();
    EXPECT_EQ(alerts->shown().size(), 1u);
    EXPECT_TRUE(fs::exists(bundle->path()));
    EXPECT_FALSE(fs::exists(userApps / "Test.app"));
}

TEST_F(AppMoverTest, TheFolderWithMostEntriesWinsAndTheMachineFolderOnATie) {
    // An entry count of -1 means the folder is not created: {3, -1} leaves only the user folder,
    // {-1, 0} leaves only an empty machine folder, and {0, 0} is a tie.
    struct Case { int userEntries; int machineEntries; bool machineWins; } cases[] = {
        {2, 1, false}, {1, 2, true}, {1, 1, true}, {0, 0, true}, {3, -1, false}, {-1, 0, true},
    };
    int round = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(round);
        fs::remove_all(userApps);
        fs::remove_all(machineApps);
        for (auto [folder, entries] : {std::pair{userApps, c.userEntries}, std::pair{machineApps, c.machineEntries}}) {
            if (entries < 0) continue;
            fs::create_directories(folder);
            // Dot-named files count as entries too.
            for (int i = 0; i < entries; ++i) writeFile(folder / ("." + std::to_string(i)), "");
        }
        newHost();
        // Each round gets its own download folder so the bundles do not collide.
        auto bundle = makeBundle(downloads / std::to_string(round++));
        alerts->answer(Install);
        AppMover::moveIfNecessary();
        fs::path installed = (c.machineWins ? machineApps : userApps) / "Test.app";
        EXPECT_TRUE(fs::exists(installed / "bin/quillon"));
        ASSERT_TRUE(waitForExit());
        EXPECT_TRUE(waitForLaunch(installed));
    }
}

TEST_F(AppMoverTest, MovesIntoAWritableFolderAndRelaunchesAfterTheExit) {
    fs::create_directories(userApps);
    auto bundle = makeBundle(downloads);
    const fs::path source = bundle->path();
    fs::path script = source / "Resources/public/run.sh";
    writeFile(script, "#!/bin/sh\n", true);
    fs::create_directory_symlink("public", source / "Resources/link");
    const bool attributes = supportsUserAttributes(downloads);
    if (attributes) {
        for (auto& path : {source, script}) {
            // The lengths 18 and 17 are the exact lengths of the two URLs and 4 that of "kept";
            // the checks after the launch expect both download-origin attributes dropped and
            // user.note kept.
            setxattr(path.c_str(), "user.xdg.origin.url", "http://127.0.0.1/q", 18, 0);
            setxattr(path.c_str(), "user.xdg.referrer.url", "http://127.0.0.1/", 17, 0);
            setxattr(path.c_str(), "user.note", "kept", 4, 0);
        }
    }
    const fs::path installed = userApps / "Test.app";
    alerts->answer(Install);

    AppMover::moveIfNecessary();

    auto shown = alerts->shown();
    ASSERT_EQ(shown.size(), 1u);
    const Alert& alert = shown[0];
    EXPECT_EQ(alert.messageText, kMessage);
    EXPECT_EQ(alert.informativeText, kInformative);
    EXPECT_EQ(alert.buttonTitles, std::vector<std::string>{"完成安装"});
    EXPECT_EQ(host->activations, 1);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(readFile(installed / "Resources/public/index.html"), "<p>new</p>");
    // The copied script must keep the same mode bits as the executable fixture.
    EXPECT_EQ(fs::status(installed / "Resources/public/run.sh").permissions(), fs::status(fixture("launch-recorder.sh")).permissions());
    EXPECT_TRUE(fs::is_symlink(installed / "Resources/link"));
    // A writable destination is reached without the administrator runner.
    EXPECT_TRUE(runnerCalls().empty());

    ASSERT_TRUE(waitForExit());
    EXPECT_EQ(host->exitStatus, 0);
    auto launch = waitForLaunch(installed);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->program, (installed / "bin/quillon").string());
    EXPECT_EQ(launch->awaited, "ended");
    if (attributes) {
        for (auto& path : {installed, installed / "Resources/public/run.sh"}) {
            EXPECT_EQ(attribute(path, "user.xdg.origin.url"), std::nullopt) << path;
            EXPECT_EQ(attribute(path, "user.xdg.referrer.url"), std::nullopt) << path;
            EXPECT_EQ(attribute(path, "user.note"), "kept") << path;
        }
    }
}

TEST_F(AppMoverTest, AnOldCopyGoesToTheTrashFirst) {
    fs::create_directories(userApps);
    writeFile(userApps / "Test.app/old-file", "old");
    auto bundle = makeBundle(downloads);
    alerts->answer(Install);
    AppMover::moveIfNecessary();
    // The replaced copy is moved into the Trash under the XDG data home, not deleted.
    EXPECT_EQ(readFile(env.dataHome() / "Trash/files/Test.app/old-file"), "old");
    EXPECT_FALSE(fs::exists(userApps / "Test.app/old-file"));
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(waitForLaunch(userApps / "Test.app"));
}

TEST_F(AppMoverTest, ARunningOldCopyIsOpenedAndTheStartedCopyStays) {
    fs::create_directories(userApps / "Test.app/bin");
    const fs::path old = userApps / "Test.app";
    fs::copy_file("/bin/sleep", old / "bin/quillon");
    pid_t running = spawn({(old / "bin/quillon").string(), "120"});
    ASSERT_GT(running, 0);
    // Calls the base Host check directly, so this is the real process lookup, and waits until the
    // old copy is seen running.
    ASSERT_TRUE(waitUntil([&] { return host->Host::isApplicationRunning(old); }));
    auto bundle = makeBundle(downloads);
    alerts->answer(Install);

    AppMover::moveIfNecessary();

    // A running copy is opened instead of replaced: the new bundle stays where it is and the old
    // copy is neither filled nor trashed.
    EXPECT_EQ(host->opened, std::vector<fs::path>{old});
    EXPECT_TRUE(fs::exists(bundle->path() / "bin/quillon"));
    EXPECT_FALSE(fs::exists(old / "Resources"));
    EXPECT_FALSE(fs::exists(env.dataHome() / "Trash/files/Test.app"));
    endChild(running);
    EXPECT_FALSE(host->Host::isApplicationRunning(old));
    // Draining the main loop shows that no exit was scheduled.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(host->exitStatus, std::nullopt);
}

TEST_F(AppMoverTest, TheWorkspaceStartsTheProgramOfABundle) {
    auto bundle = makeBundle(downloads);
    AppMover::Host& workspace = *host;
    // Calls the base open rather than the fake's recorder, so GIO really launches the program as a
    // direct child.
    workspace.Host::open(bundle->path());
    auto launch = waitForLaunch(bundle->path(), /*orphan=*/false);
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->program, (bundle->path() / "bin/quillon").string());
    EXPECT_FALSE(workspace.Host::isApplicationRunning(bundle->path()));
}

TEST_F(AppMoverTest, AnUnwritableDestinationIsReplacedThroughTheAdministratorRunner) {
    fs::create_directories(userApps);
    writeFile(userApps / "Test.app/old-file", "old");
    // Only the old copy is unwritable; that alone is enough to need the administrator path.
    host->readOnly = {userApps / "Test.app"};
    auto bundle = makeBundle(downloads);
    const fs::path source = bundle->path();
    alerts->answer(Install);

    AppMover::moveIfNecessary();

    ASSERT_EQ(alerts->shown().size(), 1u);
    EXPECT_EQ(alerts->shown()[0].informativeText, kInformative + kAdministratorSentence);
    auto calls = runnerCalls();
    ASSERT_EQ(calls.size(), 1u);
    // Six arguments: /bin/sh, -c, the script, one more, then the source and the destination. The
    // script must not contain the temporary paths, so they reach the shell only as separate
    // arguments.
    ASSERT_EQ(calls[0].size(), 6u);
    EXPECT_EQ((std::vector<std::string>{calls[0][0], calls[0][1]}), (std::vector<std::string>{"/bin/sh", "-c"}));
    EXPECT_EQ(calls[0][4], source.string());
    EXPECT_EQ(calls[0][5], (userApps / "Test.app").string());
    EXPECT_EQ(calls[0][2].find(env.root().string()), std::string::npos);
    EXPECT_FALSE(fs::exists(userApps / "Test.app/old-file"));
    // The administrator path replaces the old copy without trashing it.
    EXPECT_FALSE(fs::exists(env.dataHome() / "Trash/files/Test.app"));
    EXPECT_EQ(readFile(userApps / "Test.app/Resources/public/index.html"), "<p>new</p>");
    EXPECT_FALSE(fs::exists(source));
    ASSERT_TRUE(waitForExit());
    EXPECT_TRUE(waitForLaunch(userApps / "Test.app"));
}

TEST_F(AppMoverTest, AnUnwritableFolderAsksForRightsAndACancelledPromptAsksAgain) {
    fs::create_directories(userApps);
    host->readOnly = {userApps};
    auto bundle = makeBundle(downloads, "admin-runner-cancel.sh");
    // The cancel fixture fails each prompt, so each queued Install leads to another alert; the
    // third alert gets no answer and ends the call with two runner calls.
    alerts->answer(Install);
    alerts->answer(Install);
    // The third alert is closed.

    AppMover::moveIfNecessary();

    auto shown = alerts->shown();
    ASSERT_EQ(shown.size(), 3u);
    for (auto& alert : shown) EXPECT_EQ(alert.informativeText, kInformative + kAdministratorSentence);
    EXPECT_EQ(runnerCalls().size(), 2u);
    EXPECT_TRUE(fs::exists(bundle->path() / "bin/quillon"));
    EXPECT_FALSE(fs::exists(userApps / "Test.app"));
    EXPECT_EQ(host->terminations, 0);
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(host->exitStatus, std::nullopt);
}

TEST_F(AppMoverTest, AFailedAuthorisedCopyTerminatesTheApplication) {
    fs::create_directories(userApps);
    host->readOnly = {userApps};
    struct Case { const char* runner; const char* bundleName; std::size_t runnerCalls; } cases[] = {
        {"admin-runner-failure.sh", "Test.app", 1},
        {"admin-runner-success.sh", "Test.bundle", 0},  // only bundles ending in .app are installed
        {"no-such-runner", "Test.app", 0},
    };
    int terminations = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.runner);
        fs::remove(runnerLog);
        auto bundle = makeBundle(downloads, c.runner);
        fs::path source = downloads / c.bundleName;
        // Renaming to .bundle needs setMain again so the mover sees the new path.
        if (source != bundle->path()) {
            fs::rename(bundle->path(), source);
            Bundle::setMain(source);
        }
        alerts->answer(Install);
        AppMover::moveIfNecessary();
        // Each failed case terminates the application exactly once.
        EXPECT_EQ(host->terminations, ++terminations);
        EXPECT_EQ(runnerCalls().size(), c.runnerCalls);
        EXPECT_TRUE(fs::exists(source / "bin/quillon"));
        fs::remove_all(source);
    }
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_EQ(host->exitStatus, std::nullopt);
}

TEST_F(AppMoverTest, PathsWithBlanksQuotesAndBackslashesAreCopiedAndRelaunched) {
    // Quotes, backslashes, $() and backticks would break the copy, or run commands, if a path were
    // pasted into a shell line unquoted.
    const std::string awkward = "it's \"a\" b\\c $(x) `y`";
    machineApps = env.root() / awkward / "Applications";
    AppMover::setLocalApplicationsDirectory(machineApps);
    // Both the direct copy and the administrator runner must cope with the same path.
    for (bool administrator : {false, true}) {
        SCOPED_TRACE(administrator);
        fs::remove_all(machineApps);
        fs::create_directories(machineApps);
        newHost();
        if (administrator) host->readOnly = {machineApps};
        auto bundle = makeBundle(downloads / awkward);
        alerts->answer(Install);

        AppMover::moveIfNecessary();

        const fs::path installed = machineApps / "Test.app";
        EXPECT_EQ(runnerCalls().size(), administrator ? 1u : 0u);
        EXPECT_EQ(readFile(installed / "Resources/public/index.html"), "<p>new</p>");
        EXPECT_FALSE(fs::exists(bundle->path()));
        ASSERT_TRUE(waitForExit());
        auto launch = waitForLaunch(installed);
        ASSERT_TRUE(launch);
        EXPECT_EQ(launch->program, (installed / "bin/quillon").string());
        EXPECT_EQ(launch->awaited, "ended");
    }
}

}  // namespace
