// The application end to end: the real program from a test bundle, in the
// virtual display of the test run, on a private session bus with a
// status-area watcher of the tests.
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestEnvironment.h"

// Last: Xlib defines macros that clash with the other headers.
#include <X11/Xlib.h>

namespace quillon::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A child in a session of its own: stopping it ends all it started.
class Spawned {
public:
    // Builds the null-terminated argv before fork. setsid makes the child a process-group leader,
    // so pid_ is also the group id that stop() signals through -pid_. Both stdout and stderr
    // append to `output`; if open fails, the child keeps the inherited streams. A failed exec ends
    // the child with 127 through _exit, so the parent's copied state is not torn down in it. If
    // fork fails, pid_ is -1 and stop() does nothing.
    Spawned(const std::vector<std::string>& argv, const fs::path& output) {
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
    // Destroying a Spawned, for example by resetting its optional, ends its whole process group.
    ~Spawned() { stop(); }
    int pid() const { return pid_; }

    // The wait status once the child has ended; none on time-out.
    std::optional<int> waitForExit(int timeoutMs = 20000) {
        // The status is cached once reaped, since a second waitpid on a reaped child would not
        // return it again.
        if (status_) return status_;
        int status = 0;
        // Polls with WNOHANG instead of blocking, so a time-out returns an empty optional and
        // leaves the child to stop().
        if (waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs)) status_ = status;
        return status_;
    }
    bool running() {
        if (status_) return false;
        int status = 0;
        // 0 means still running; any other result counts as ended and is stored, so later calls
        // and stop() skip the wait.
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        status_ = status;
        return false;
    }

    void stop() {
        if (pid_ <= 0) return;
        if (!status_) {
            // SIGTERM goes to the whole group; if the leader has not ended within 5 s, the group
            // gets SIGKILL and the leader is reaped with a blocking wait.
            kill(-pid_, SIGTERM);
            if (!waitForExit(5000)) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        // Members started by the leader can outlive it: waits up to 3 s until no process is left
        // in the group, then sends SIGKILL to any still there.
        waitUntil([&] { return kill(-pid_, 0) != 0; }, 3000);
        kill(-pid_, SIGKILL);
        // -1 makes later calls, including the destructor's, return at once.
        pid_ = -1;
    }

private:
    int pid_ = -1;
    std::optional<int> status_;
};

// Each test gets its own copy of the bundle, its own dbus-daemon session bus, a GDBus connection
// to it, and a watcher script that logs each registered status item as one JSON line.
class TrayE2ETest : public ::testing::Test {
protected:
    // Order matters: the bus must print its address before DBUS_SESSION_BUS_ADDRESS is set and the
    // connection is made, and the watcher must report ready before any test starts the program.
    void SetUp() override {
        const fs::path built = QUILLON_BUNDLE_DIR;
        bundle_ = env_.root() / "Quillon.app";
        fs::create_directories(bundle_ / "bin");
        // The bundle is found from the program's real path: bin/ is a copy.
        fs::copy_file(built / "bin/quillon", bundle_ / "bin/quillon");
        // Only lib links back to the build; Resources and Info.json are the ones written below, so
        // the program sees the test pages and support directory.
        fs::create_directory_symlink(built / "lib", bundle_ / "lib");
        fs::copy(built / "Resources", bundle_ / "Resources", fs::copy_options::recursive);
        fs::remove_all(bundle_ / "Resources/public");
        // The built public folder is replaced by the fixture's pages.
        fs::copy(fixture("e2e-app/public"), bundle_ / "Resources/public", fs::copy_options::recursive);
        json info = TestBundle::defaultInfo();
        // The support directory points into the temporary root.
        info["QuillonSystemSupportDirectory"] = (env_.root() / "libexec").string();
        writeFile(bundle_ / "Info.json", info.dump(2));

        const fs::path busOutput = env_.root() / "bus.txt";
        // --nofork keeps the daemon as the spawned child so stopping it ends the bus;
        // --print-address=1 writes the address to stdout, which goes to bus.txt.
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                     busOutput);
        std::string address;
        // Waits for a complete line; the address is the text before the first newline.
        ASSERT_TRUE(waitUntil([&] {
            address = readFile(busOutput);
            return address.find('\n') != std::string::npos;
        }));
        address.resize(address.find('\n'));
        env_.setVariable("DBUS_SESSION_BUS_ADDRESS", address);
        // Keeps GTK's accessibility bridge from starting on the private bus.
        env_.setVariable("NO_AT_BRIDGE", "1");
        // These flags make the connection a normal bus client that authenticates and says Hello,
        // which the calls below need.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(connection_, nullptr);

        // The watcher gets the item log's path as its argument; its own output goes to
        // watcher.out, where "ready" is awaited.
        watcher_.emplace(std::vector<std::string>{fixture("e2e-app/status_notifier_watcher.py").string(),
                                                  itemLog().string()},
                         env_.root() / "watcher.out");
        ASSERT_TRUE(waitUntil([&] { return readFile(env_.root() / "watcher.out").find("ready") != std::string::npos; }));
    }

    void TearDown() override {
        // The program ends first, while its bus and watcher are still up; the connection is
        // released before the bus it uses ends.
        program_.reset();
        if (connection_) g_object_unref(connection_);
        watcher_.reset();
        bus_.reset();
    }

    fs::path itemLog() const { return env_.root() / "items.jsonl"; }
    std::string programOutput() const { return readFile(env_.root() / "program.out"); }

    Spawned& startProgram() {
        program_.emplace(std::vector<std::string>{(bundle_ / "bin/quillon").string()}, env_.root() / "program.out");
        return *program_;
    }

    // One JSON value per complete line; a last line without its newline is skipped until it is
    // finished.
    std::vector<json> registrations() const {
        std::vector<json> items;
        std::string text = readFile(itemLog());
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            items.push_back(json::parse(text.substr(start, end - start)));
        return items;
    }

    // Synchronous, with a 5 s time-out; returns null on any error, and the caller owns and unrefs
    // a reply.
    GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters) {
        return g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface, method, parameters,
                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    // Reads one property of the StatusNotifierItem interface; g_variant_get_string also takes
    // object paths, so this works for Menu as well. A failed call gives an empty string.
    std::string itemProperty(const json& item, const char* name) {
        GVariant* reply = call(item["service"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    // The top level of the item's menu: each entry's id and label.
    std::vector<std::pair<int, std::string>> menuEntries(const json& item) {
        // GetLayout from the root (id 0), one level deep, with no property filter; the reply is
        // (revision, layout) and the layout's third child holds the entries, each a variant
        // wrapping (id, properties, children). A missing Menu or a failed call gives no entries,
        // and an entry without a label gets an empty one.
        std::vector<std::pair<int, std::string>> entries;
        const std::string menu = itemProperty(item, "Menu");
        if (menu.empty()) return entries;
        GVariant* reply = call(item["service"], menu, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return entries;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* child = g_variant_get_child_value(children, i);
            GVariant* entry = g_variant_get_variant(child);
            gint32 id = 0;
            GVariant* properties = nullptr;
            g_variant_get_child(entry, 0, "i", &id);
            properties = g_variant_get_child_value(entry, 1);
            const gchar* label = nullptr;
            g_variant_lookup(properties, "label", "&s", &label);
            entries.emplace_back(id, label ? label : "");
            g_variant_unref(properties);
            g_variant_unref(entry);
            g_variant_unref(child);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return entries;
    }

    void click(const json& item, int id) {
        // A dbusmenu "clicked" event with int32 0 as data and timestamp 0, sent to the item's menu
        // path.
        GVariant* reply = call(item["service"], itemProperty(item, "Menu"), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_NE(reply, nullptr);
        g_variant_unref(reply);
    }

    // The one status item, once the program has registered it with its menu.
    json waitForTrayItem() {
        // EXPECT rather than ASSERT, so on time-out the method still returns, with null JSON when
        // nothing registered; the newest registration is returned.
        EXPECT_TRUE(waitUntil([&] { return !registrations().empty() && menuEntries(registrations()[0]).size() == 2; },
                              30000))
            << programOutput();
        auto items = registrations();
        return items.empty() ? json() : items.back();
    }

    static std::vector<std::string> visibleWindows(const std::string& title) {
        // xdotool search with an anchored pattern matches the title exactly, and --onlyvisible
        // skips hidden windows; each output line is a window id. pattern must live until
        // g_spawn_sync returns, since argv[4] points into it. If xdotool cannot run, out stays
        // null and the list is empty.
        std::vector<gchar*> argv{const_cast<gchar*>("xdotool"), const_cast<gchar*>("search"),
                                 const_cast<gchar*>("--onlyvisible"), const_cast<gchar*>("--name"), nullptr, nullptr};
        const std::string pattern = "^" + title + "$";
        argv[4] = const_cast<gchar*>(pattern.c_str());
        gchar* out = nullptr;
        g_spawn_sync(nullptr, argv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out, nullptr,
                     nullptr, nullptr);
        std::vector<std::string> windows;
        std::string text = out ? out : "";
        g_free(out);
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            windows.push_back(text.substr(start, end - start));
        return windows;
    }

    // What the window manager sends when the user closes a window.
    static void closeWindow(const std::string& window) {
        // Opens its own display connection; XFlush sends the WM_PROTOCOLS message with
        // WM_DELETE_WINDOW before the connection closes. The window id is the decimal text from
        // xdotool.
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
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

    // The exact window title that visibleWindows searches for.
    static constexpr const char* kTitle = "QuillonTray";

    TempEnvironment env_;
    fs::path bundle_;
    std::optional<Spawned> bus_;
    std::optional<Spawned> watcher_;
    std::optional<Spawned> program_;
    GDBusConnection* connection_ = nullptr;
};

// Exactly one registration, whose menu has the two labels in order, the Active status, the
// symbolic icon name with no label, and an icon file in the theme path it names.
TEST_F(TrayE2ETest, TheTrayItemRegistersOnceWithItsIconAndTheTwoCommands) {
    startProgram();
    const json item = waitForTrayItem();
    ASSERT_FALSE(item.is_null());

    const auto entries = menuEntries(item);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "显示窗口");
    EXPECT_EQ(entries[1].second, "退出");
    EXPECT_EQ(itemProperty(item, "Status"), "Active");
    EXPECT_EQ(itemProperty(item, "IconName"), "ic_menu-symbolic");
    EXPECT_EQ(itemProperty(item, "XAyatanaLabel"), "");
    EXPECT_TRUE(fs::exists(fs::path(itemProperty(item, "IconThemePath")) / "ic_menu-symbolic.svg"));
    EXPECT_EQ(registrations().size(), 1u);
}

TEST_F(TrayE2ETest, QuitFromTheMenuAndTheSignalsEndTheProgramThroughItsTerminationPath) {
    // Each way starts a fresh program against the same bus and watcher.
    for (const std::string way : {"退出", "SIGTERM", "SIGINT"}) {
        // Registrations from earlier rounds stay in the log, so each round waits for one past this
        // count and uses the newest item.
        const std::size_t before = registrations().size();
        Spawned& program = startProgram();
        ASSERT_TRUE(waitUntil([&] { return registrations().size() > before; }, 30000)) << programOutput();
        const json item = registrations().back();
        ASSERT_TRUE(waitUntil([&] { return menuEntries(item).size() == 2; }));
        // The second menu entry is the quit command; the other two ways send the signal to the
        // program's own pid.
        if (way == "退出") click(item, menuEntries(item)[1].first);
        else kill(program.pid(), way == "SIGTERM" ? SIGTERM : SIGINT);

        // A normal end: the application's shutdown ran and main returned.
        const auto status = program.waitForExit();
        ASSERT_TRUE(status.has_value()) << way;
        EXPECT_TRUE(WIFEXITED(*status)) << way;
        EXPECT_EQ(WEXITSTATUS(*status), 0) << way;
    }
}

TEST_F(TrayE2ETest, ASecondStartAndShowWindowBringTheClosedWindowBack) {
    // Starts the program and waits for its item and for one visible window with the title.
    Spawned& program = startProgram();
    const json item = waitForTrayItem();
    ASSERT_TRUE(waitUntil([&] { return visibleWindows(kTitle).size() == 1; }, 30000)) << programOutput();

    // Closing the window hides it; the program goes on running.
    closeWindow(visibleWindows(kTitle).front());
    ASSERT_TRUE(waitUntil([&] { return visibleWindows(kTitle).empty(); }));
    EXPECT_TRUE(program.running());

    // A second start must end by itself with status 0 and make the first program show its window
    // again, without registering a second item; its own process group is stopped when it goes out
    // of scope.
    Spawned second({(bundle_ / "bin/quillon").string()}, env_.root() / "second.out");
    const auto status = second.waitForExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(waitUntil([&] { return visibleWindows(kTitle).size() == 1; })) << programOutput();
    EXPECT_EQ(registrations().size(), 1u);

    closeWindow(visibleWindows(kTitle).front());
    ASSERT_TRUE(waitUntil([&] { return visibleWindows(kTitle).empty(); }));
    // The first menu entry shows the hidden window again.
    click(item, menuEntries(item)[0].first);
    EXPECT_TRUE(waitUntil([&] { return visibleWindows(kTitle).size() == 1; })) << programOutput();
}

}  // namespace
}  // namespace quillon::test
