#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "TestEnvironment.h"
#include "shell/window/ObjectHost.h"

// Last: Xlib defines macros that clash with the other headers.
#include <gdk/gdkx.h>

using namespace quillon;
namespace fs = std::filesystem;

namespace {

std::string uriOf(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text(uri);
    g_free(uri);
    return text;
}

// A process that runs `sleep` with the given environment; `own` sets the
// launcher's process variable to its own id, as GIO does for what it starts.
struct Sleeper {
    Sleeper(const fs::path& entry, bool own) {
        const std::string script = own ? "export GIO_LAUNCHED_DESKTOP_FILE_PID=$$; exec sleep 30"
                                       : "export GIO_LAUNCHED_DESKTOP_FILE_PID=1; exec sleep 30";
        const std::string variable = "GIO_LAUNCHED_DESKTOP_FILE=" + entry.string();
        gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(script.c_str()), nullptr};
        gchar* envp[] = {const_cast<gchar*>(variable.c_str()), const_cast<gchar*>("PATH=/usr/bin:/bin"), nullptr};
        g_spawn_async(nullptr, argv, envp, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr);
        // Until the shell has become `sleep` and its environment is readable:
        // during the exec the new executable shows before its environment.
        const std::string proc = "/proc/" + std::to_string(pid);
        test::waitUntil([&] {
            std::error_code error;
            return fs::read_symlink(proc + "/exe", error).filename() == "sleep" &&
                   test::readFile(proc + "/environ").find("GIO_LAUNCHED_DESKTOP_FILE_PID=") != std::string::npos;
        });
    }
    ~Sleeper() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    GPid pid = 0;
};

}  // namespace

TEST(ApplicationLocation, IsTheBundleOrTheDesktopEntryItWasStartedFromOrElseTheExecutable) {
    test::TempEnvironment env;
    const fs::path bundle = env.root() / "Other App.app";
    fs::create_directories(bundle / "bin");
    test::writeFile(bundle / "Info.json", "{}");
    EXPECT_EQ(applicationLocation(getpid(), bundle / "bin/other"), uriOf(bundle) + "/");
    // A bin/ folder without Info.json beside it is no bundle.
    EXPECT_EQ(applicationLocation(getpid(), "/usr/bin/sleep"), "file:///usr/bin/sleep");

    const fs::path entry = env.root() / "sleeper.desktop";
    test::writeFile(entry, "[Desktop Entry]\nType=Application\nName=Sleeper\nExec=sleep 30\n");
    {
        Sleeper launched(entry, true);
        EXPECT_EQ(applicationLocation(launched.pid, "/usr/bin/sleep"), uriOf(entry));
    }
    // The variables inherited from a parent that the launcher started do not count.
    Sleeper inherited(entry, false);
    EXPECT_EQ(applicationLocation(inherited.pid, "/usr/bin/sleep"), "file:///usr/bin/sleep");
}

TEST(RequestUserAttention, AsksOnlyWhenNoWindowOfTheApplicationIsActive) {
    if (!gtk_init_check(nullptr, nullptr)) {
        if (std::getenv("QUILLON_TEST_SESSION")) ADD_FAILURE() << "no display in the test session";
        GTEST_SKIP() << "no display";
    }
    GtkWidget* page = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(page);
    gtk_widget_show(other);
    ASSERT_TRUE(test::spinUntil([&] { return gtk_widget_get_mapped(other); }));
    gtk_window_present(GTK_WINDOW(other));
    ASSERT_TRUE(test::spinUntil([&] { return gtk_window_is_active(GTK_WINDOW(other)); }));

    // The application is active, though not with the page's window.
    requestUserAttention(GTK_WINDOW(page));
    EXPECT_FALSE(gtk_window_get_urgency_hint(GTK_WINDOW(page)));

    // Another application has the focus.
    Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XSetInputFocus(x, None, RevertToNone, CurrentTime);
    XFlush(x);
    ASSERT_TRUE(test::spinUntil([&] { return !gtk_window_is_active(GTK_WINDOW(other)); }));
    requestUserAttention(GTK_WINDOW(page));
    EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(page)));
    // Once, not until the user reacts.
    EXPECT_TRUE(test::spinUntil([&] { return !gtk_window_get_urgency_hint(GTK_WINDOW(page)); }, 3000));
    gtk_widget_destroy(other);
    gtk_widget_destroy(page);
}
