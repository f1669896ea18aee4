// How the program starts and ends on the desktop: arguments it does not know,
// an end requested while a page's panel is open, and what a run leaves in
// the user's runtime folder.
#include <csignal>
#include <filesystem>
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
