/*
 * Checks the launch-at-login controller against a temporary config home. Enabling writes a desktop
 * autostart entry whose Exec starts this bundle's program, and disabling removes it. The choice is
 * remembered in the defaults under LaunchAtLogin only when the change succeeded, and each outcome
 * is logged as a success or failure line that the tests count. The controller is a shared
 * singleton, so isolation comes from the temporary environment and the fresh defaults installed in
 * SetUp. GLib's key file and desktop app info read the entry the way a session would.
 */
#include <filesystem>

#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "app/delegate/LaunchAtLoginController.h"
#include "platform/DefaultsStore.h"
#include "platform/fake/MemoryDefaultsStore.h"
#include "quillon/core/Logger.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::SystemLogRecorder;
using test::TempEnvironment;
using test::TestBundle;

class LaunchAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fresh in-memory defaults for every test, so the remembered choice starts absent even
        // though the controller is shared.
        DefaultsStore::setStandard(defaults);
        Logger::setupLogger();
        // The desktop's loader accepts an entry only when its program is there.
        fs::copy_file(test::fixture("launch-recorder.sh"), bundle.path() / "bin/quillon");
    }

    // Where an enabled entry is expected: the autostart folder under the temporary config home.
    fs::path entry() const { return env.configHome() / "autostart/app.quillon.Test.LaunchHelper.desktop"; }
    std::optional<nlohmann::json> remembered() const { return defaults->value("LaunchAtLogin"); }
    // Flushes the logger first so buffered lines are counted; the count covers the whole test, not
    // just the last call.
    std::size_t logged(const std::string& line) {
        Logger::flush();
        return log.count(line);
    }

    TempEnvironment env;
    TestBundle bundle{env.root()};
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    SystemLogRecorder log;
    LaunchAtLoginController& controller = LaunchAtLoginController::shared();
};

// The Exec key as the desktop reads it: the value's string escapes, then the
// quoting, then the doubled percent signs.
std::vector<std::string> execArguments(const fs::path& desktopFile) {
    // Splits Exec with GLib's shell-style argument parsing, then turns each doubled percent into
    // one, giving the argv the session would run. An unreadable file or a missing key gives an
    // empty vector.
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> arguments;
    if (g_key_file_load_from_file(file, desktopFile.c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        gchar** argv = nullptr;
        if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) {
                std::string argument = *a;
                // Searching again from at + 1 after erasing one percent skips the percent just
                // kept, so "%%%%" becomes "%%", not "%".
                for (auto at = argument.find("%%"); at != std::string::npos; at = argument.find("%%", at + 1))
                    argument.erase(at, 1);
                arguments.push_back(argument);
            }
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(file);
    return arguments;
}

TEST_F(LaunchAtLoginTest, AFreshInstallationIsNotEnabled) {
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(LaunchAtLoginTest, EnablingWritesTheAutostartEntryThatStartsThisBundlesProgram) {
    test::LenientUmask umask;
    controller.setEnabled(true);

    ASSERT_TRUE(fs::exists(entry()));
    // The single argument must be the program's absolute path, unchanged after escaping and
    // parsing.
    EXPECT_EQ(execArguments(entry()), std::vector<std::string>{(bundle.path() / "bin/quillon").string()});
    const std::string text = test::readFile(entry());
    EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(text.find("Name=QuillonTest\n"), std::string::npos);
    EXPECT_EQ(test::fileMode(entry()), 0600);  // it names the user's folders
    EXPECT_EQ(remembered(), nlohmann::json(true));
    EXPECT_TRUE(controller.isEnabled());
    // One success line per enable call.
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with true success"), 1u);
}

// What the session does at login: load the entry with the desktop's own
// loader and launch it. The program notes the path it was started by.
TEST_F(LaunchAtLoginTest, TheSessionsLoaderAcceptsAndStartsTheEntryWhereverTheBundleLies) {
    std::size_t enabled = 0;
    // Folder names with spaces, both kinds of quote, a backslash, a dollar sign, a backtick, a
    // percent, desktop field codes, a tab and a newline. Each must survive the Exec escaping, so
    // the loader accepts the entry and starts exactly this program.
    for (const std::string folder : {"My Apps", "a \"quoted\" 'name'", "back\\slash $HOME `tick`", "100%",
                                     "%f %u %%", "tab\there new\nline"}) {
        test::TestBundle odd(env.root() / folder);
        const fs::path program = odd.path() / "bin/quillon";
        fs::copy_file(test::fixture("launch-recorder.sh"), program);
        controller.setEnabled(true);
        // The count grows by one each round, because each enable rewrites the entry for the new
        // bundle's program.
        EXPECT_EQ(logged("Call SMLoginItemSetEnabled with true success"), ++enabled) << folder;

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        ASSERT_NE(info, nullptr) << folder << "\n" << test::readFile(entry());
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
        if (error) g_error_free(error);
        g_object_unref(info);
        // The fixture script writes a launched file into its bundle. Its first line must be the
        // program path, which shows that quotes and field codes were not expanded on launch.
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(odd.path() / "launched"); })) << folder;
        const std::string launched = test::readFile(odd.path() / "launched");
        EXPECT_TRUE(launched.starts_with(program.string() + "\n")) << folder << "\n" << launched;
    }
}

// A failed enable leaves no entry behind and records no choice.
TEST_F(LaunchAtLoginTest, AnEntryTheLoaderRefusesIsAFailedEnable) {
    // A program that is not there: the loader refuses the entry.
    fs::remove(bundle.path() / "bin/quillon");
    controller.setEnabled(true);
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with true failed"), 1u);
    EXPECT_EQ(remembered(), std::nullopt);
    EXPECT_FALSE(fs::exists(entry()));
}

// Disabling with no entry still succeeds and stores false. A disable after an enable deletes the
// entry, and each disable logs its own success line.
TEST_F(LaunchAtLoginTest, DisablingRemovesTheEntryAndIsAcceptedWhenThereWasNone) {
    controller.setEnabled(false);
    EXPECT_EQ(remembered(), nlohmann::json(false));  // stored explicitly
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with false success"), 1u);

    controller.setEnabled(true);
    controller.setEnabled(false);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with false success"), 2u);
}

// A folder at the entry's path makes both removal and replacement fail. The failed disable keeps
// the stored true, so isEnabled stays true, and the failed enable after it changes nothing either.
TEST_F(LaunchAtLoginTest, ARefusedChangeKeepsTheRememberedChoice) {
    controller.setEnabled(true);
    ASSERT_TRUE(controller.isEnabled());

    // The entry's place is taken by a folder: it can be neither removed nor replaced.
    fs::remove(entry());
    fs::create_directories(entry() / "occupied");
    controller.setEnabled(false);
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with false failed"), 1u);
    controller.setEnabled(true);
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with true failed"), 1u);
    EXPECT_EQ(remembered(), nlohmann::json(true));
}

// A plain file where the autostart folder belongs means the folder cannot be created, so enabling
// fails and nothing is stored.
TEST_F(LaunchAtLoginTest, AnUnwritableAutostartFolderFailsTheEnable) {
    fs::create_directories(env.configHome());
    test::writeFile(env.configHome() / "autostart", "a file, not a folder");
    controller.setEnabled(true);
    EXPECT_EQ(remembered(), std::nullopt);
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with true failed"), 1u);
}

// A path with dot-dot parts, an empty string and a number are each refused as the helper
// identifier. That gives three failure lines, nothing stored, and no file written outside the
// autostart folder.
TEST_F(LaunchAtLoginTest, AnIdentifierThatIsNoPlainNameIsRefused) {
    for (const nlohmann::json& identifier : {nlohmann::json("../../evil"), nlohmann::json(""), nlohmann::json(7)}) {
        bundle.setInfo("QuillonLoginItemHelperIdentifier", identifier);
        controller.setEnabled(true);
    }
    EXPECT_EQ(logged("Call SMLoginItemSetEnabled with true failed"), 3u);
    EXPECT_EQ(remembered(), std::nullopt);
    EXPECT_FALSE(fs::exists(env.root() / "evil.desktop"));
}

}  // namespace
}  // namespace quillon
