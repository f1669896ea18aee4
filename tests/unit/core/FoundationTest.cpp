/*
 * Checks small core pieces: formatString's placeholders, Bundle reading settings and resources
 * from a TestBundle, finding a bundle's root from an executable path, PathHelper's folders built
 * from the XDG variables that TempEnvironment sets, OCExceptionHandler catching only the named
 * exception type, and the version symbols exported with C linkage.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Format.h"
#include "quillon/core/OCExceptionHandler.h"
#include "quillon/core/PathHelper.h"
#include "quillon/core/Version.h"

using namespace quillon;
using namespace quillon::test;

TEST(Format, PlaceholdersOfTheLogLines) {
    struct Case { const char* format; std::string expected; } cases[] = {
        {"Tunnelcli: %@", "Tunnelcli: hello\n"},
        {"%d files", "3 files"},
        {"quota %lld", "quota 5242880"},
        {"%s and %%", "c-text and %"},
        {"no args %@", "no args %@"},
    };
    // %@ inserts the text as given, including its newline; %% becomes one %; and %@ with no
    // argument stays as written.
    EXPECT_EQ(formatString(cases[0].format, {"hello\n"}), cases[0].expected);
    EXPECT_EQ(formatString(cases[1].format, {3}), cases[1].expected);
    EXPECT_EQ(formatString(cases[2].format, {5242880LL}), cases[2].expected);
    EXPECT_EQ(formatString(cases[3].format, {"c-text"}), cases[3].expected);
    EXPECT_EQ(formatString(cases[4].format, {}), cases[4].expected);
}

TEST(Bundle, ReadsInfoAndResources) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    writeFile(bundle.resources() / "public/config.json", "{}");
    auto main = Bundle::main();
    // The newest TestBundle is expected to be what Bundle::main() returns.
    EXPECT_EQ(main->bundlePath(), bundle.path());
    EXPECT_EQ(main->string("CFBundleName"), "QuillonTest");
    // A leading "./" is resolved, and the extension is passed separately from the name.
    EXPECT_EQ(main->pathForResource("./public/config", "json"), bundle.resources() / "public/config.json");
    EXPECT_FALSE(main->pathForResource("missing").has_value());
    // integer() gives nothing for a text setting instead of converting it.
    EXPECT_FALSE(main->integer("CFBundleName").has_value());
}

TEST(Bundle, FoundFromTheExecutablePath) {
    // The root is two levels above the executable: the parent of its bin folder.
    EXPECT_EQ(Bundle::rootForExecutable("/opt/Quillon.app/bin/quillon"), "/opt/Quillon.app");
}

TEST(PathHelper, FoldersFollowTheXdgVariables) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    auto& paths = PathHelper::shared();
    // The log folder is named by the bundle identifier under the state home, and the application
    // folder by the app name under the data home.
    EXPECT_EQ(paths.logDirectory(), env.stateHome().string() + "/app.quillon.Test/logs");
    EXPECT_EQ(paths.applicationDirectory(), env.dataHome().string() + "/QuillonTest");
    EXPECT_EQ(paths.appName(), "QuillonTest");
    EXPECT_EQ(paths.systemSupportDirectory(), "/nonexistent/libexec");
}

TEST(PathHelper, BundleWithoutKeysGivesTextsAndDoesNotEndTheProcess) {
    TempEnvironment env;
    // A main bundle in a folder that does not exist has no settings, so the texts come back empty
    // and a log folder is still given; the test resets the main bundle afterwards.
    Bundle::setMain(env.root() / "nowhere");
    EXPECT_EQ(PathHelper::shared().appName(), "");
    EXPECT_EQ(PathHelper::shared().bundleIdentifier(), "");
    EXPECT_FALSE(PathHelper::shared().logDirectory().empty());
    Bundle::setMain({});
}

TEST(OCExceptionHandler, CatchesOnlyTheLaunchExceptionAndLogsIt) {
    SystemLogRecorder log;
    // The caught exception is returned as a pointer and logged once.
    auto caught = OCExceptionHandler::execute([] { throw Exception("NSInvalidArgumentException", "launch path not accessible"); });
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->reason(), "launch path not accessible");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Exception thrown: NSInvalidArgumentException: launch path not accessible"});

    // No exception gives nullptr. Any other exception type passes through and is not logged, so
    // the log still holds one line.
    EXPECT_EQ(OCExceptionHandler::execute([] {}), nullptr);
    EXPECT_THROW(OCExceptionHandler::execute([] { throw std::logic_error("other"); }), std::logic_error);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(Version, SymbolsAreExportedWithCLinkage) {
    // dlopen(nullptr) gives a handle for the program itself; dlsym finds these names only because
    // they are not mangled.
    void* self = dlopen(nullptr, RTLD_NOW);
    auto number = static_cast<const double*>(dlsym(self, "CoreVersionNumber"));
    auto text = static_cast<const char*>(dlsym(self, "CoreVersionString"));
    ASSERT_TRUE(number && text);
    EXPECT_EQ(*number, 1.0);
    EXPECT_STREQ(text, "@(#)PROGRAM:Core  PROJECT:Pembrel-1\n");
}
