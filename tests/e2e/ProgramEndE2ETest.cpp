// How the program starts and ends on the desktop: arguments it does not know,
// an end requested while a page's panel is open, and what a run leaves in
// the user's runtime folder.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "ProgramHarness.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json confirmPage(int port) { return {{"main", "public/confirm.html?port=" + std::to_string(port)}}; }

// What the program keeps in the runtime folder while it runs: the link's
// socket and the status item's icon folder.
std::vector<std::string> runtimeEntries(const fs::path& runtime) {
    std::vector<std::string> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(runtime, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("link-") || name.starts_with("quillon-icons-"))
            entries.push_back(fs::relative(it->path(), runtime).string());
    }
    return entries;
}

}  // namespace

TEST(ProgramEndE2E, UnknownArgumentsAreIgnoredAndARunLeavesNothingInTheRuntimeFolder) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", confirmPage(program.reports().port()).dump());
    program.start({"--no-such-option", "some file.txt", "-x"});
    ASSERT_TRUE(program.reports().waitFor("ready")) << program.output();
    const fs::path runtime = program.root() / "runtime";
    EXPECT_TRUE(waitUntil([&] { return runtimeEntries(runtime).size() >= 2; })) << program.output();

    kill(program.pid(), SIGTERM);
    const auto status = program.program()->waitForExit();
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
    EXPECT_EQ(runtimeEntries(runtime), std::vector<std::string>{});
}

TEST(ProgramEndE2E, SigtermEndsTheProgramWhileAPagesPanelIsOpen) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", confirmPage(program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("ready")) << program.output();
    // The page asks its first question a second after it loaded: its panel is open.
    const auto main = ProgramHarness::mainWindowOf(program.pid());
    ASSERT_EQ(main.size(), 1u) << program.output();
    ASSERT_FALSE(ProgramHarness::waitForNewWindow(program.pid(), main).empty()) << program.output();
    ASSERT_TRUE(program.reports().values("first").empty());

    kill(program.pid(), SIGTERM);
    const auto status = program.program()->waitForExit(10000);
    ASSERT_TRUE(status.has_value()) << "still running with the panel open\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.output();
}

// Without a display the program says that it needs a desktop session, in
// the interface's language, instead of GTK's terse words.
TEST(ProgramEndE2E, WithoutADisplayItSaysThatItNeedsADesktopSession) {
    ProgramHarness program(json::object());
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    program.start();
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    const auto status = program.program()->waitForExit();
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(program.output().find("Quillon 需要桌面会话"), std::string::npos) << program.output();
    EXPECT_EQ(program.output().find("cannot open display"), std::string::npos) << program.output();
}

namespace {
// The start time of this process, as its folders' names give it.
std::string ownStartTime() {
    const std::string stat = readFile("/proc/self/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // the state is field 3, the start time field 22
    return field;
}
}  // namespace

// A killed run leaves its icon folder: the next start removes it, and only
// the folders of runs that have ended.
TEST(ProgramEndE2E, AStartRemovesTheIconFoldersOfKilledRuns) {
    ProgramHarness program(json::object());
    writeFile(program.bundle() / "Resources/public/config.json", confirmPage(program.reports().port()).dump());
    program.start();
    ASSERT_TRUE(program.reports().waitFor("ready")) << program.output();
    const fs::path runtime = program.root() / "runtime";
    auto iconFolders = [&] {
        std::vector<std::string> folders;
        for (const auto& entry : runtimeEntries(runtime))
            if (entry.starts_with("quillon-icons-") && entry.find('/') == std::string::npos) folders.push_back(entry);
        std::sort(folders.begin(), folders.end());
        return folders;
    };
    ASSERT_TRUE(waitUntil([&] { return iconFolders().size() == 1; })) << program.output();
    const std::string killed = iconFolders().front();
    const int session = program.pid();
    program.crash();
    ASSERT_TRUE(waitUntil([&] { return ::kill(-session, 0) != 0; }));
    ASSERT_EQ(iconFolders(), std::vector<std::string>{killed});

    // A running instance's folder (this test's process stands in for it), and
    // folders that no run of this version names, stay.
    const std::string running = "quillon-icons-" + std::to_string(::getpid()) + "-" + ownStartTime() + "-Abc123";
    for (const std::string& kept : {running, std::string("quillon-icons-Xyz789"), std::string("quillon-icons-12-x-Q")})
        fs::create_directory(runtime / kept);
    program.start();
    ASSERT_TRUE(program.reports().waitFor("ready", 2)) << program.output();
    EXPECT_TRUE(waitUntil([&] {
        const auto folders = iconFolders();
        return folders.size() == 4 && std::find(folders.begin(), folders.end(), killed) == folders.end();
    })) << ::testing::PrintToString(iconFolders());
    for (const std::string& kept : {running, std::string("quillon-icons-Xyz789"), std::string("quillon-icons-12-x-Q")})
        EXPECT_TRUE(fs::is_directory(runtime / kept)) << kept;
}
