// The helper tool and its install script as shipped in resources/, run against
// stand-ins for the desktop's settings tools.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <map>

#include "StandInDesktop.h"
#include "TestEnvironment.h"

using namespace quillon::test;
namespace fs = std::filesystem;

namespace {

// status stays -1 if the spawn fails or the child does not exit normally, for example when it is
// killed by a signal.
struct ScriptRun {
    int status = -1;
    std::string output, error;
};

// Runs argv with exactly the given environment, so nothing is inherited, waits for it and captures
// stdout and stderr. Both lists end in nullptr as g_spawn_sync needs; it takes non-const char**,
// hence the casts.
ScriptRun run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    env.push_back(nullptr);
    ScriptRun result;
    gchar *out = nullptr, *err = nullptr;
    gint wait = 0;
    // Without G_SPAWN_SEARCH_PATH, argv[0] must be a full path, which is why callers pass
    // /bin/bash.
    if (g_spawn_sync(nullptr, args.data(), env.data(), G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait, nullptr)) {
        result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
        result.output = out;
        result.error = err;
    }
    // g_free accepts null, so this is right even when the spawn failed.
    g_free(out);
    g_free(err);
    return result;
}

// Splits at each '\n'; a last piece with no newline after it is dropped, so "a\nb" gives {"a"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') out.push_back(std::exchange(line, {}));
        else line += c;
    }
    return out;
}

// A PATH folder whose gsettings, kwriteconfig and dbus-send only record their calls.
struct FakeDesktop {
    fs::path bin;
    // Every tool is a copy of the same fixture, which records its calls in desktop.calls. Passing
    // withTools as false leaves the folder empty, to test the helper's failure when no settings
    // tool is found.
    explicit FakeDesktop(const fs::path& root, bool withTools = true) : bin(root / "fakebin") {
        fs::create_directories(bin);
        if (!withTools) return;
        for (auto tool : {"gsettings", "kwriteconfig6", "kwriteconfig5", "dbus-send"})
            fs::copy_file(fixture("proxy/fake_desktop_tool"), bin / tool);
    }
    // systemPath adds /usr/bin and /bin so the script finds its ordinary commands; without it only
    // the fake tools are on PATH.
    ScriptRun helper(const TempEnvironment& env, const std::vector<std::string>& arguments, bool systemPath = true) const {
        std::vector<std::string> argv = {"/bin/bash", std::string(QUILLON_SOURCE_DIR) + "/resources/proxy_conf_helper"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::string path = bin.string() + (systemPath ? ":/usr/bin:/bin" : "");
        return run(argv, {"PATH=" + path, "HOME=" + env.home().string()});
    }
    std::vector<std::string> calls() const { return lines(readFile(bin / "desktop.calls")); }
};

// The shipped helper on a stand-in desktop, keeping the user's own settings
// in a file of the test.
struct KeepingDesktop : StandInDesktop {
    // The file the helper is told, through QUILLON_SAVED_PROXY_SETTINGS, to keep the user's
    // settings in.
    fs::path kept;
    explicit KeepingDesktop(const fs::path& root)
        : StandInDesktop(root / "fakebin"), kept(root / "app/desktop-proxy-settings") {}
    ScriptRun helper(const TempEnvironment& env, const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {"/bin/bash", std::string(QUILLON_SOURCE_DIR) + "/resources/proxy_conf_helper"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return run(argv, {"PATH=" + path(), "HOME=" + env.home().string(), "QUILLON_SAVED_PROXY_SETTINGS=" + kept.string()});
    }
    // Counts only writes, the "gsettings set" and kwriteconfig5 calls, and ignores reads.
    std::vector<std::string> writes() const {
        std::vector<std::string> found;
        for (const auto& line : lines(calls()))
            if (line.starts_with("gsettings set") || line.starts_with("kwriteconfig5")) found.push_back(line);
        return found;
    }
};

// The three modes as the program passes them; "off" still gets a port.
const std::vector<std::string> kAuto = {"--mode", "auto", "--pac-url", "http://127.0.0.1:7165/proxy.pac"};
const std::vector<std::string> kGlobal = {"--mode", "global", "--port", "1087"};
const std::vector<std::string> kOff = {"--mode", "off", "--port", "1087"};

}  // namespace

// The user's own settings are kept before the first change and come back at
// "off", across mode switches, except where the user changed them since.
TEST(ProxyConfHelperTool, PutsTheUsersOwnSettingsBackWhereTheyStillHoldOurs) {
    TempEnvironment env;
    struct Case {
        std::string name;
        std::vector<std::vector<std::string>> runs;
        std::map<std::string, std::string> userChanges;  // made before "off"
    };
    const Case cases[] = {
        {"auto", {kAuto}, {}},
        {"global", {kGlobal}, {}},
        {"global then auto", {kGlobal, kAuto}, {}},
        {"auto, then the user's own change", {kAuto}, {{"org.gnome.system.proxy/mode", "'none'"},
                                                       {"kioslaverc/Proxy Settings/ProxyType", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepingDesktop desktop(env.root() / c.name);
        for (const auto& arguments : c.runs) {
            ScriptRun result = desktop.helper(env, arguments);
            EXPECT_EQ(result.status, 0) << result.error;
        }
        // The runs changed the settings, and the file of kept settings is private to the owner.
        EXPECT_NE(desktop.settings(), StandInDesktop::users());
        EXPECT_EQ(fileMode(desktop.kept), 0600);
        // The user's changes come after the helper's runs and before "off"; "off" must leave these
        // keys as the user set them.
        for (const auto& [key, value] : c.userChanges) desktop.set(key, value);

        ScriptRun off = desktop.helper(env, kOff);
        EXPECT_EQ(off.status, 0) << off.error;
        EXPECT_EQ(off.output, "GNOME proxy set to off\nKDE proxy set to off\n");
        auto expected = StandInDesktop::users();
        // What "off" must restore: the user's first settings, overridden by their later changes.
        for (const auto& [key, value] : c.userChanges) expected[key] = value;
        auto now = desktop.settings();
        for (const auto& [key, value] : expected) EXPECT_EQ(now[key], value) << key;
        // Keys the user never had are back to their defaults (GNOME) or gone (KDE).
        EXPECT_EQ(now.count("kioslaverc/Proxy Settings/Proxy Config Script"), 0u);
        EXPECT_EQ(now.count("kioslaverc/Proxy Settings/socksProxy"), 0u);
        // The kept file is removed once the settings are back.
        EXPECT_FALSE(fs::exists(desktop.kept));
    }

    // An "off" with nothing kept (a mode never set) changes nothing.
    KeepingDesktop untouched(env.root() / "never set");
    // With no kept file there is nothing to restore, so "off" writes nothing.
    ScriptRun off = untouched.helper(env, kOff);
    EXPECT_EQ(off.status, 0) << off.error;
    EXPECT_EQ(untouched.writes(), std::vector<std::string>{});
    EXPECT_EQ(untouched.settings(), StandInDesktop::users());
}

TEST(ProxyConfHelperTool, SwitchesGnomeAndKdeSettingsForEachMode) {
    TempEnvironment env;
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> calls;
        std::string output;
    };
    const std::string kde = "kwriteconfig6 --file kioslaverc --group Proxy Settings --key ";
    const std::string reparse = "dbus-send --type=signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration string:";
    // Each mode's calls must come in order: list-keys first, then the GNOME values before the
    // GNOME mode, then the KDE keys, then the reparse signal. "Off" ignores the port of 0 and the
    // bad PAC URL.
    const Case cases[] = {
        {{"--mode", "auto", "--pac-url", "http://127.0.0.1:7165/proxy.pac"},
         {"gsettings list-keys org.gnome.system.proxy",
          "gsettings set org.gnome.system.proxy autoconfig-url 'http://127.0.0.1:7165/proxy.pac'",
          "gsettings set org.gnome.system.proxy mode 'auto'",
          kde + "Proxy Config Script http://127.0.0.1:7165/proxy.pac", kde + "ProxyType 2", reparse},
         "GNOME proxy set to auto\nKDE proxy set to auto\n"},
        {{"--mode", "global", "--port", "1087"},
         {"gsettings list-keys org.gnome.system.proxy",
          "gsettings set org.gnome.system.proxy.http host '127.0.0.1'",
          "gsettings set org.gnome.system.proxy.http port 1087",
          "gsettings set org.gnome.system.proxy.https host '127.0.0.1'",
          "gsettings set org.gnome.system.proxy.https port 1087",
          "gsettings set org.gnome.system.proxy.socks host '127.0.0.1'",
          "gsettings set org.gnome.system.proxy.socks port 1087",
          "gsettings set org.gnome.system.proxy mode 'manual'",
          kde + "httpProxy http://127.0.0.1 1087", kde + "httpsProxy http://127.0.0.1 1087",
          kde + "socksProxy socks://127.0.0.1 1087", kde + "ProxyType 1", reparse},
         "GNOME proxy set to global\nKDE proxy set to global\n"},
        {{"--mode", "off", "--port", "0", "--pac-url", "http://127.0.0.1:-1/proxy.pac"},
         {"gsettings list-keys org.gnome.system.proxy", "gsettings set org.gnome.system.proxy mode 'none'",
          kde + "ProxyType 0", reparse},
         "GNOME proxy set to off\nKDE proxy set to off\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[1]);
        // Each case gets its own fake tools folder, named after the mode.
        FakeDesktop desktop(env.root() / c.arguments[1]);
        ScriptRun result = desktop.helper(env, c.arguments);
        EXPECT_EQ(result.status, 0) << result.error;
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.error, "");
        EXPECT_EQ(desktop.calls(), c.calls);
    }
}

TEST(ProxyConfHelperTool, RefusesBadArgumentsWithoutTouchingTheSettings) {
    TempEnvironment env;
    // Each of these must end with status 2, a message on stderr and no desktop call: a PAC URL
    // holding a quote and shell text, a non-local PAC host, a missing PAC URL, a port with shell
    // text, a port above 65535, an unknown mode and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"--mode", "auto", "--pac-url", "http://127.0.0.1:7165/x' ; touch /tmp/pwned '"},
        {"--mode", "auto", "--pac-url", "http://example.com/proxy.pac"},
        {"--mode", "auto"},
        {"--mode", "global", "--port", "1087; true"},
        {"--mode", "global", "--port", "70000"},
        {"--mode", "sideways"},
        {"--unknown"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.back());
        // The case's position in the vector, taken from its address, names its folder.
        FakeDesktop desktop(env.root() / std::to_string(&arguments - cases.data()));
        ScriptRun result = desktop.helper(env, arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.error, "");
        EXPECT_TRUE(desktop.calls().empty());
    }
}

// The program ends after starting the tool and before the tool's own start:
// the run, already reparented, sees no program of its own and sets nothing,
// or it would point the desktop at an engine nobody ends after the guard's
// "off". Its parent as named by the program decides, not the one it starts with.
TEST(ProxyConfHelperTool, ARunThatBeginsAfterItsProgramEndedSetsNothing) {
    TempEnvironment env;
    // bash -c makes the helper path the script's $0. The script exports its own PID as
    // QUILLON_HELPER_PROGRAM and ends. Its background subshell reads field 4 of
    // /proc/$BASHPID/stat, its parent PID, every 0.02 s. Once that is no longer the program's PID,
    // meaning the program has ended and the subshell has been reparented, it execs the tool.
    KeepingDesktop desktop(env.root());
    // A stand-in program: names itself, starts the tool once it has ended.
    const std::string program =
        "export QUILLON_HELPER_PROGRAM=$$\n"
        "( while [ \"$(cut -d' ' -f4 /proc/$BASHPID/stat)\" = \"$$\" ]; do sleep 0.02; done\n"
        "  exec /bin/bash \"$0\" --mode global --port 1087 ) &\n";
    // Returns once the tool's run, holding the output, has ended too.
    ScriptRun ended = run({"/bin/bash", "-c", program, std::string(QUILLON_SOURCE_DIR) + "/resources/proxy_conf_helper"},
                          {"PATH=" + desktop.path(), "HOME=" + env.home().string(),
                           "QUILLON_SAVED_PROXY_SETTINGS=" + desktop.kept.string()});
    EXPECT_EQ(ended.error, "proxy_conf_helper: the program that ran this tool has ended; nothing is set\n");
    // Nothing was written, the settings are the user's own and no kept file was created.
    EXPECT_TRUE(desktop.writes().empty());
    EXPECT_EQ(desktop.settings(), StandInDesktop::users());
    EXPECT_FALSE(fs::exists(desktop.kept));
}

TEST(ProxyConfHelperTool, WithoutDesktopSettingsSaysSoAndFails) {
    TempEnvironment env;
    // PATH holds only the empty fake folder, so neither gsettings nor kwriteconfig can be found.
    FakeDesktop desktop(env.root(), /*withTools=*/false);
    ScriptRun result = desktop.helper(env, {"--mode", "off", "--port", "1087", "--pac-url", "http://127.0.0.1:-1/proxy.pac"},
                                /*systemPath=*/false);
    // Status 4 here, unlike the status 2 given for bad arguments.
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "proxy_conf_helper: no desktop proxy settings found (gsettings or kwriteconfig)\n");
}

TEST(InstallHelperScript, CopiesTheToolToTheSystemSupportFolderOfInfoJson) {
    TempEnvironment env;
    // A bundle in a folder whose name would break a shell text built from it.
    fs::path parent = env.root() / "it's a \"bundle\" $(touch pwned)";
    TestBundle bundle(parent);
    bundle.setInfo("QuillonSystemSupportDirectory", (env.root() / "libexec").string());
    for (auto name : {"install_helper.sh", "proxy_conf_helper"})
        fs::copy_file(fs::path(QUILLON_SOURCE_DIR) / "resources" / name, bundle.resources() / name);

    // The script is run with only PATH set.
    ScriptRun result = run({"/bin/bash", (bundle.resources() / "install_helper.sh").string()}, {"PATH=/usr/bin:/bin"});
    // The destination is the configured system support folder, then the app name, then the tool.
    fs::path installed = env.root() / "libexec/QuillonTest/proxy_conf_helper";
    EXPECT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(result.output, "Installed " + installed.string() + "\n");
    ASSERT_TRUE(fs::exists(installed));
    EXPECT_EQ(readFile(installed), readFile(bundle.resources() / "proxy_conf_helper"));
    // The installed copy matches the shipped tool byte for byte and is executable, with mode 0755.
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(parent / "pwned"));
}
