// The kill loop: the program is killed (SIGKILL) at random moments while its
// page starts, stops and switches the proxy's mode, with the shipped helper
// tool on a stand-in desktop that holds the user's own manual proxy. Before
// some kills its guard is killed (the program starts another), before others
// the program is asked to quit (SIGTERM) up to a second earlier. After each
// kill, without a new start, the desktop must be back to the user's
// settings and no engine process may be left. QUILLON_KILL_LOOP_ROUNDS sets
// the number of kills (3 by default, as a test); tests/tools/kill-loop runs
// many more. QUILLON_KILL_LOOP_SEED repeats a run; QUILLON_KILL_LOOP_DESKTOP_DELAY
// sets the seconds each call of the stand-in desktop tool takes (0.01).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "ProgramHarness.h"
#include "StandInDesktop.h"

using namespace quillon::test;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(ProxyKillLoopE2E, RandomKillsLeaveTheUsersDesktopSettingsAndNoEngine) {
    const int rounds = std::getenv("QUILLON_KILL_LOOP_ROUNDS") ? std::atoi(std::getenv("QUILLON_KILL_LOOP_ROUNDS")) : 3;
    const unsigned seed = std::getenv("QUILLON_KILL_LOOP_SEED") ? std::atoi(std::getenv("QUILLON_KILL_LOOP_SEED"))
                                                                 : std::random_device()();
    // Seconds each call of the stand-in desktop tool takes.
    const char* desktopDelay = std::getenv("QUILLON_KILL_LOOP_DESKTOP_DELAY") ? std::getenv("QUILLON_KILL_LOOP_DESKTOP_DELAY")
                                                                               : "0.01";
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment(0, 2500);  // milliseconds after the first round's report
    std::uniform_int_distribution<int> before(0, 1000);  // milliseconds from a guard's kill or a quit to the kill
    enum Kind { Kill, GuardFirst, QuitFirst };
    const char* const kindNames[] = {"kill", "guard killed first", "quit first"};
    std::uniform_int_distribution<int> kinds(Kill, QuitFirst);

    ProgramHarness program(json::object());
    const fs::path root = program.bundle().parent_path();
    json info = json::parse(readFile(program.bundle() / "Info.json"));
    info["QuillonSystemSupportDirectory"] = (root / "libexec").string();
    writeFile(program.bundle() / "Info.json", info.dump(2));
    const fs::path helper = root / "libexec/QuillonTest/proxy_conf_helper";
    fs::create_directories(helper.parent_path());
    fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "resources/proxy_conf_helper", helper);
    const fs::path appDir = root / "home/.local/share/QuillonTest";
    const fs::path engine = appDir / "tunnelcli/tunnelcli";
    fs::create_directories(engine.parent_path());
    fs::copy_file(fixture("engine/tunnelcli"), engine);
    const StandInDesktop desktop(root / "desktop");
    const auto users = StandInDesktop::users();
    // The desktop as the user has it: their own values, ours nowhere.
    auto desktopIsTheUsers = [&] {
        for (const auto& [key, value] : desktop.settings()) {
            auto own = users.find(key);
            if (own != users.end() ? value != own->second : value.find("127.0.0.1") != std::string::npos) return false;
        }
        return true;
    };
    writeFile(program.bundle() / "Resources/public/config.json",
              json{{"main", "public/proxy-loop.html?port=" + std::to_string(program.reports().port())},
                   {"plugins", {{"Quill", "QuillDispatch"}}}}.dump());

    const std::string path = desktop.bin().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    const std::string outerPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::vector<int> engineEnds, desktopBacks;  // milliseconds from each kill
    auto guardOf = [](int pid) {
        for (const auto& [child, name] : ProgramHarness::childrenOf(pid))
            if (name == "quillon-guard" && !ProgramHarness::ended(child)) return child;
        return -1;
    };
    std::map<int, std::vector<int>> desktopBacksByKind;
    for (int round = 0; round < rounds; ++round) {
        const int delay = moment(random), kind = kinds(random), earlier = before(random);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", kill " + std::to_string(round + 1) + " at " +
                     std::to_string(delay) + " ms, " + kindNames[kind] + " " + std::to_string(earlier) + " ms before");
        const std::size_t before = program.reports().values("round").size();
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("QUILLON_TEST_DESKTOP_DELAY", desktopDelay, 1);
        program.start();
        ::setenv("PATH", outerPath.c_str(), 1);
        ::unsetenv("QUILLON_TEST_DESKTOP_DELAY");
        ASSERT_TRUE(program.reports().waitFor("round", before + 1, 60000)) << program.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (kind == GuardFirst) {
            // Only once the program has started one (its first proxy start).
            const int guard = guardOf(program.pid());
            if (guard > 0) {
                ::kill(guard, SIGKILL);
                ASSERT_TRUE(waitUntil([&] {
                    const int next = guardOf(program.pid());
                    return next > 0 && next != guard;
                })) << "no guard took the killed one's place";
            }
        } else if (kind == QuitFirst) {
            ::kill(program.pid(), SIGTERM);
        }
        if (kind != Kill) std::this_thread::sleep_for(std::chrono::milliseconds(earlier));
        program.crash();

        const auto killed = std::chrono::steady_clock::now();
        auto since = [&] {
            return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - killed).count());
        };
        // Each end is awaited, not timed: a helper run the program left and
        // the guard's "off" after it take several seconds each on a busy
        // machine. The bound only keeps a hang from blocking the suite.
        constexpr int kHangMs = 240000;
        ASSERT_TRUE(waitUntil([&] { return ProgramHarness::processesRunning(engine.string()).empty(); }, kHangMs));
        engineEnds.push_back(since());
        // Once the guard and every helper run have ended nothing changes the
        // desktop any more: it must be the user's then.
        ASSERT_TRUE(waitUntil([&] {
            return ProgramHarness::processesRunning(program.bundle().string()).empty() &&
                   ProgramHarness::processesRunning(helper.string()).empty();
        }, kHangMs)) << desktop.calls();
        desktopBacks.push_back(since());
        desktopBacksByKind[kind].push_back(desktopBacks.back());
        ASSERT_TRUE(desktopIsTheUsers()) << desktop.calls();
        EXPECT_FALSE(fs::exists(appDir / "proxy-state.json"));
        EXPECT_FALSE(fs::exists(appDir / "desktop-proxy-settings"));
    }
    auto spread = [](std::vector<int> times) {
        std::sort(times.begin(), times.end());
        return "median " + std::to_string(times[times.size() / 2]) + " ms, longest " + std::to_string(times.back()) + " ms";
    };
    std::printf("%d kills, seed %u, %s s a desktop call. From a kill to no engine: %s; to the user's desktop settings with the guard "
                "done: %s\n", rounds, seed, desktopDelay, spread(engineEnds).c_str(), spread(desktopBacks).c_str());
    for (const auto& [kind, times] : desktopBacksByKind)
        std::printf("  %s: %zu kills, to the user's desktop settings: %s\n", kindNames[kind], times.size(),
                    spread(times).c_str());
}
