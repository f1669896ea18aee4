/*
 * Tests the Fonts object against the fonts that fontconfig finds on the machine. It covers the
 * lists of font names and families, the members of one family, line heights per size, and the
 * mapping of fontconfig weights onto a fifteen-step scale. Some checks go through a script
 * context, where failures give undefined or zero. Others call a freshly made Fonts directly.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "PageTestSupport.h"
#include "quillon/script/Class.h"
#include "shell/page/Fonts.h"

#include <fontconfig/fontconfig.h>

using namespace quillon;

// The DejaVu fonts are installed by scripts/setup.
TEST(Fonts, InstalledFontsAndFamiliesAreListed) {
    test::ScriptPage page;
    page.context.set("fonts", std::make_shared<Fonts>(page.controller));
    EXPECT_TRUE(page.run("fonts.availableFonts().indexOf('DejaVuSans') >= 0").toBoolean());
    EXPECT_TRUE(page.run("fonts.availableFontFamilies().indexOf('DejaVu Sans') >= 0").toBoolean());
    // Each name once.
    EXPECT_TRUE(page.run("var f = fonts.availableFonts(); f.length == new Set(f).size").toBoolean());

    // A Fonts made without a controller serves direct C++ calls; the result is checked for
    // presence before use.
    auto members = Fonts().availableMembersOfFontFamily("DejaVu Sans");
    ASSERT_TRUE(members);
    auto find = [&](const std::string& name) {
        // Each member is a JSON array whose first entry is the font name; a missing name yields a
        // null json, so the comparison fails readably.
        auto it = std::find_if(members->begin(), members->end(), [&](const auto& m) { return m[0] == name; });
        return it == members->end() ? nlohmann::json() : *it;
    };
    EXPECT_EQ(find("DejaVuSans"), nlohmann::json({"DejaVuSans", "Book", 5, 0}));
    EXPECT_EQ(find("DejaVuSans-Bold"), nlohmann::json({"DejaVuSans-Bold", "Bold", 9, Fonts::kBoldTrait}));
    EXPECT_EQ(page.text("typeof fonts.availableMembersOfFontFamily('No Such Family')"), "undefined");
    // A NUL in the family name matches nothing, not the name before the NUL.
    EXPECT_EQ(page.text("typeof fonts.availableMembersOfFontFamily('DejaVu Sans\\u0000Mono')"), "undefined");
    auto mono = Fonts().availableMembersOfFontFamily("DejaVu Sans Mono");
    ASSERT_TRUE(mono && !mono->empty());
    // The fourth entry of a member holds its trait bits.
    EXPECT_TRUE((*mono)[0][3].get<int>() & Fonts::kFixedPitchTrait);
}

TEST(Fonts, LineHeightGrowsWithSizeAndIsZeroForUnknownFonts) {
    test::ScriptPage page;
    page.context.set("fonts", std::make_shared<Fonts>(page.controller));
    const double small = page.run("fonts.getLineHeight('DejaVuSans', 12)").toNumber();
    const double large = page.run("fonts.getLineHeight('DejaVuSans', 24)").toNumber();
    // At 12 points the line height lies between 12 and 20, and doubling the size more than
    // 1.8-folds it.
    EXPECT_GT(small, 12);
    EXPECT_LT(small, 20);
    EXPECT_GT(large, small * 1.8);
    EXPECT_EQ(page.run("fonts.getLineHeight('NoSuchFont', 12)").toNumber(), 0);
    // Size zero gives zero, just like an unknown font.
    EXPECT_EQ(page.run("fonts.getLineHeight('DejaVuSans', 0)").toNumber(), 0);
}

TEST(Fonts, HugeSizesScaleWithoutWarningsAndSizesNoFontCanHaveGiveZero) {
    test::ScriptPage page;
    page.context.set("fonts", std::make_shared<Fonts>(page.controller));
    int warnings = 0;
    // Counts GLib warnings and criticals from the default domain and from Pango while sizes are
    // measured. The + turns each capture-free lambda into the plain function pointer GLib expects.
    const guint handler = g_log_set_handler(nullptr, GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                            +[](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
                                                ++*static_cast<int*>(count);
                                            }, &warnings);
    const guint pango = g_log_set_handler("Pango", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL),
                                          +[](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
                                              ++*static_cast<int*>(count);
                                          }, &warnings);
    const double million = page.run("fonts.getLineHeight('DejaVuSans', 1e6)").toNumber();
    const double huge = page.run("fonts.getLineHeight('DejaVuSans', 3e6)").toNumber();
    const double twelve = page.run("fonts.getLineHeight('DejaVuSans', 12)").toNumber();
    EXPECT_GT(million, 1e6);
    // Height scales linearly: three times the size gives three times the height, within 1%.
    EXPECT_NEAR(huge / million, 3, 0.01);
    // The height per point at a million points stays within 5% of the height per point at 12
    // points.
    EXPECT_NEAR(million / 1e6, twelve / 12, 0.05 * twelve / 12);
    // In script, 1e308 * 10 overflows to Infinity; none of these sizes gives a height.
    for (const char* size : {"Infinity", "NaN", "-5", "1e308 * 10"})
        EXPECT_EQ(page.run(std::string("fonts.getLineHeight('DejaVuSans', ") + size + ")").toNumber(), 0) << size;
    // Handlers are removed before the count is checked, so nothing later is counted.
    g_log_remove_handler(nullptr, handler);
    g_log_remove_handler("Pango", pango);
    EXPECT_EQ(warnings, 0);
}

TEST(Fonts, FontconfigWeightsMapOntoTheFifteenStepScale) {
    const std::pair<int, int> cases[] = {{FC_WEIGHT_THIN, 1},   {FC_WEIGHT_LIGHT, 3},     {FC_WEIGHT_BOOK, 4},
                                         {FC_WEIGHT_REGULAR, 5}, {FC_WEIGHT_MEDIUM, 6},   {FC_WEIGHT_SEMIBOLD, 8},
                                         {FC_WEIGHT_BOLD, 9},    {FC_WEIGHT_BLACK, 11}};
    // Each constant is checked against its step; for example, FC_WEIGHT_BOLD gives 9.
    for (auto [weight, expected] : cases) EXPECT_EQ(Fonts::weightOf(weight), expected) << weight;
}
