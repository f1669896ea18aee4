#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/common/UserAgent.h"

using namespace quillon;

namespace {
// Whether the web engine itself takes the text (it refuses with a critical,
// which the test keeps out of the log).
bool engineTakes(const std::string& agent) {
    const guint handler = g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, "Before/1");
    webkit_settings_set_user_agent(settings, agent.c_str());
    const bool taken = agent == webkit_settings_get_user_agent(settings);
    g_object_unref(settings);
    g_log_remove_handler(nullptr, handler);
    return taken;
}
}  // namespace

TEST(UserAgent, TakesWhatTheEngineCanCarryAndNothingElse) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    struct Case { std::string agent; bool carriable; };
    const Case cases[] = {
        {"Tessiro", true},
        {"Mozilla/5.0 (X11; Linux x86_64) Quillon/1.2", true},
        {"a  b\tc", true},                          // any run of blanks between products
        {"a(x)b (nested (y) \\) z) (\"q\")", true},   // comments: nested, escaped, quotes
        {"a (\xc3\xa9 \xc3\xbf)", true},            // Latin-1 letters in a comment
        {"a \"quoted\"", false},
        {"h\xc3\xa9llo", false},                    // non-ASCII outside a comment
        {"a (\xe2\x82\xac)", false},                // beyond Latin-1
        {"a (\xff)", false},                        // not UTF-8
        {"a (x", false}, {"a (x\\", false}, {"a (\x01)", false},
        {" a", false}, {"a ", false}, {"(x) a", false},
        {"a/", false}, {"/a", false}, {"a/b/c", false}, {"a, b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCarriableUserAgent(c.agent), c.carriable) << c.agent;
        if (c.agent.find('\0') == std::string::npos) {
            EXPECT_EQ(engineTakes(c.agent), c.carriable) << c.agent;
        }
    }
}
