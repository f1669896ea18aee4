/*
 * Copies the web interface shipped in resources/public into a temporary bundle and reads its
 * configuration the way the program does. It checks that the file parses without log output and
 * names a start page that exists in the bundle. It also checks that QuillDispatch is registered
 * exactly once and that the window has a title and a size no smaller than its minimum.
 */
#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "shell/common/WebConfig.h"

using namespace quillon;
using namespace quillon::test;
namespace fs = std::filesystem;

// The web interface shipped in resources/public, read the way the program
// reads it from its bundle.
TEST(ShippedInterface, ConfigurationParsesAndNamesAnExistingStartPage) {
    TempEnvironment env;
    TestBundle bundle(env.root());
    fs::copy(fs::path(QUILLON_SOURCE_DIR) / "resources/public", bundle.resources() / "public",
             fs::copy_options::recursive);
    SystemLogRecorder log;

    auto config = WebConfig::read(WebConfig::locate());
    ASSERT_TRUE(config.present());
    EXPECT_TRUE(log.lines().empty());

    // "main" is a reference relative to the resources folder.
    auto main = config.main();
    ASSERT_EQ(main.find(':'), std::string::npos) << "expected a bundled page, got " << main;
    EXPECT_TRUE(fs::is_regular_file(bundle.resources() / main)) << main;

    int dispatchObjects = 0;
    // Each comparison adds 0 or 1, so a second global bound to QuillDispatch makes the count 2.
    for (const auto& [global, className] : config.plugins()) dispatchObjects += className == "QuillDispatch";
    EXPECT_EQ(dispatchObjects, 1);

    auto window = config.window();
    EXPECT_TRUE(window.title && !window.title->empty());
    ASSERT_TRUE(window.width && window.height);
    auto minimum = window.minSize();
    ASSERT_TRUE(minimum);
    EXPECT_LE(minimum->first, *window.width);
    EXPECT_LE(minimum->second, *window.height);
}
