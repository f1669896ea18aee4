#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "TestEnvironment.h"
#include "platform/gtk/ImageCheck.h"

using namespace quillon;
namespace fs = std::filesystem;

namespace {
struct ImageFiles {
    test::TempEnvironment env;
    fs::path svg = env.root() / "tray.svg";
    fs::path brokenSvg = env.root() / "broken.svg";
    fs::path png = env.root() / "dot.png";
    fs::path text = env.root() / "notes.png";
    ImageFiles() {
        test::writeFile(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"/>)");
        test::writeFile(brokenSvg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16")");
        test::writeFile(text, "no image here");
        GdkPixbuf* dot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1, 1);
        gdk_pixbuf_save(dot, png.c_str(), "png", nullptr, nullptr);
        g_object_unref(dot);
    }
    // A helper script of the test's own; it logs the files it is asked about.
    fs::path helper(const std::string& body) {
        const fs::path script = env.root() / "helper.sh";
        test::writeFile(script, "#!/bin/sh\necho \"$1\" >> '" + (env.root() / "asked").string() + "'\n" + body + "\n",
                        true);
        return script;
    }
    std::string asked() { return test::readFile(env.root() / "asked"); }
};
}  // namespace

// The same answers with the bundle's helper, without one, and when it is missing.
TEST(ImageCheck, AnswersAsTheImageLibraryDoes) {
    ImageFiles files;
    const std::pair<fs::path, bool> cases[] = {
        {files.svg, true}, {files.brokenSvg, false}, {files.png, true}, {files.text, false}};
    for (const auto& helper : {fs::path(QUILLON_IMAGE_CHECK), fs::path(), files.env.root() / "no-helper"}) {
        const gtk::ImageCheck check(helper);
        for (const auto& [file, image] : cases) EXPECT_EQ(check.isImage(file), image) << file << " with " << helper;
    }
}

// PNG is read in this process; other files go to the helper, once for each
// version of a file, and one that the helper does not live through is no image.
TEST(ImageCheck, OnlyFormatsWithoutALoaderInTheLibraryGoToTheHelper) {
    ImageFiles files;
    const gtk::ImageCheck yes(files.helper("exit 0"));
    EXPECT_TRUE(yes.isImage(files.png));
    EXPECT_TRUE(yes.isImage(files.text));
    EXPECT_TRUE(yes.isImage(files.svg));
    const gtk::ImageCheck copy = yes;
    EXPECT_TRUE(copy.isImage(files.svg));
    EXPECT_EQ(files.asked(), files.text.string() + "\n" + files.svg.string() + "\n");
    test::writeFile(files.svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32"/>)");
    EXPECT_TRUE(yes.isImage(files.svg));
    EXPECT_EQ(files.asked(), files.text.string() + "\n" + files.svg.string() + "\n" + files.svg.string() + "\n");

    const gtk::ImageCheck dies(files.helper("kill -SEGV $$"));
    EXPECT_FALSE(dies.isImage(files.svg));
}
