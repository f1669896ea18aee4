#include <gtest/gtest.h>

#include "shell/window/ObjectHost.h"

using namespace quillon;

TEST(FrameConversion, BottomLeftPageFramesAndTopLeftGtkRectanglesMapBothWays) {
    struct Case {
        GdkRectangle primary;
        ScreenFrame page;
        GdkRectangle gtk;
    };
    const Case cases[] = {
        {{0, 0, 1280, 800}, {100, 50, 640, 480}, {100, 270, 640, 480}},
        {{0, 0, 1280, 800}, {0, 0, 1280, 800}, {0, 0, 1280, 800}},
        // A primary screen that is not at the desktop's origin.
        {{1920, 100, 1280, 800}, {10, 20, 300, 200}, {1930, 680, 300, 200}},
        // A window above the primary screen has y beyond its height.
        {{0, 0, 1280, 800}, {-50, 900, 200, 100}, {-50, -200, 200, 100}},
    };
    for (const auto& c : cases) {
        const GdkRectangle gtk = gtkRectFromPageFrame(c.page, c.primary);
        EXPECT_TRUE(gdk_rectangle_equal(&gtk, &c.gtk)) << gtk.x << "," << gtk.y << " " << gtk.width << "x" << gtk.height;
        EXPECT_EQ(pageFrameFromGtk(c.gtk, c.primary), c.page);
    }
    // Fractions are cut toward zero.
    const GdkRectangle cut = gtkRectFromPageFrame({100.7, 50.2, 640.9, 480.1}, {0, 0, 1280, 800});
    EXPECT_EQ(cut.x, 100);
    EXPECT_EQ(cut.y, 270);
    EXPECT_EQ(cut.width, 640);
}
