/*
 * Answers font queries from fontconfig's list of installed fonts and measures a font's line height
 * with Pango. Each public method builds its own font set through listFonts and reads fields from
 * the patterns with the string and integer helpers. The FontSet owner destroys the set when it
 * goes out of scope. Member listings sort on the 0 to 15 weight from weightOf, and scripts get
 * that same weight. The line-height path turns the matched pattern into a Pango description and a
 * throwaway font map at 72 dpi, so the result comes back in points.
 */
#include "shell/page/Fonts.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include "quillon/script/Class.h"
#include "shell/page/CommandRegistry.h"

namespace quillon {

QUILLON_REGISTER_COMMAND(Fonts);

namespace {

// Lets FontSet own an FcFontSet and free it with fontconfig's destroy call on every return path.
struct FontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};
using FontSet = std::unique_ptr<FcFontSet, FontSetDeleter>;

// The installed fonts with the given properties, optionally of one family.
FontSet listFonts(const char* family = nullptr) {
    // No family gives an empty pattern, which every installed font matches; a family name limits
    // the list to fonts of that family.
    FcPattern* pattern = family ? FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr) : FcPatternCreate();
    // Only these properties are copied into the listed patterns, so reading any other property
    // from them finds nothing.
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_POSTSCRIPT_NAME, FC_WEIGHT, FC_SLANT, FC_WIDTH,
                                            FC_SPACING, FC_FULLNAME, nullptr);
    // FcFontList may return null, so callers test the FontSet before use. The pattern and object
    // set are needed only for the query and are destroyed right after it.
    FontSet set(FcFontList(nullptr, pattern, objects));
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return set;
}

std::string stringOf(FcPattern* pattern, const char* object) {
    FcChar8* value = nullptr;
    // A missing property, or one that is not a string, gives an empty string, so callers treat
    // empty as absent.
    if (FcPatternGetString(pattern, object, 0, &value) != FcResultMatch || !value) return {};
    // Copies the text into a std::string, because the pointer belongs to the pattern.
    return reinterpret_cast<const char*>(value);
}

int integerOf(FcPattern* pattern, const char* object, int fallback) {
    int value = fallback;
    // A property stored as a double rather than an integer is truncated toward zero, so a weight
    // of 80.5 reads as 80; anything else gives the fallback.
    if (FcPatternGetInteger(pattern, object, 0, &value) != FcResultMatch) {
        double real = 0;
        if (FcPatternGetDouble(pattern, object, 0, &real) == FcResultMatch) return static_cast<int>(real);
        return fallback;
    }
    return value;
}

}  // namespace

int Fonts::weightOf(int weight) {
    // Lower bounds of fontconfig's weights and the weight each stands for.
    static const std::pair<int, int> steps[] = {
        {FC_WEIGHT_EXTRALIGHT, 2}, {FC_WEIGHT_LIGHT, 3},     {FC_WEIGHT_BOOK, 4},
        {FC_WEIGHT_REGULAR, 5},    {FC_WEIGHT_MEDIUM, 6},    {FC_WEIGHT_DEMIBOLD, 8},
        {FC_WEIGHT_BOLD, 9},       {FC_WEIGHT_EXTRABOLD, 10}, {FC_WEIGHT_BLACK, 11},
        {FC_WEIGHT_EXTRABLACK, 12},
    };
    // Walks the bounds in ascending order and keeps the value of the last bound the weight
    // reaches. For example, FC_WEIGHT_REGULAR gives 5, anything from FC_WEIGHT_BOLD up to just
    // below FC_WEIGHT_EXTRABOLD gives 9, and a weight under FC_WEIGHT_EXTRALIGHT stays 1.
    int result = 1;
    for (const auto& [bound, value] : steps)
        if (weight >= bound) result = value;
    return result;
}

std::vector<std::string> Fonts::availableFonts() const {
    // The std::set drops repeated names across the listed patterns and gives the sorted order;
    // fonts without a PostScript name are skipped.
    std::set<std::string> names;
    if (auto set = listFonts())
        for (int i = 0; i < set->nfont; ++i)
            if (auto name = stringOf(set->fonts[i], FC_POSTSCRIPT_NAME); !name.empty()) names.insert(name);
    return {names.begin(), names.end()};
}

std::vector<std::string> Fonts::availableFontFamilies() const {
    // Same approach as availableFonts, keyed on the family name instead.
    std::set<std::string> families;
    if (auto set = listFonts())
        for (int i = 0; i < set->nfont; ++i)
            if (auto family = stringOf(set->fonts[i], FC_FAMILY); !family.empty()) families.insert(family);
    return {families.begin(), families.end()};
}

std::optional<nlohmann::json> Fonts::availableMembersOfFontFamily(const std::string& family) const {
    if (family.find('\0') != std::string::npos) return std::nullopt;  // no family, not a shorter name's
    auto set = listFonts(family.c_str());
    // A family with no installed font and a failed listing both give no result, rather than an
    // empty array.
    if (!set || set->nfont == 0) return std::nullopt;
    // Lighter members first, then upright before italic, as a family reads.
    std::vector<std::tuple<int, int, std::string, std::string>> members;
    // Members are keyed by PostScript name, so a face listed twice appears once; fonts with no
    // name all count as the one empty name.
    std::set<std::string> seen;
    for (int i = 0; i < set->nfont; ++i) {
        FcPattern* font = set->fonts[i];
        const std::string name = stringOf(font, FC_POSTSCRIPT_NAME);
        if (!seen.insert(name).second) continue;
        const int weight = integerOf(font, FC_WEIGHT, FC_WEIGHT_REGULAR);
        int traits = 0;
        // Any slant other than roman, oblique included, counts as italic.
        if (integerOf(font, FC_SLANT, FC_SLANT_ROMAN) != FC_SLANT_ROMAN) traits |= kItalicTrait;
        // Bold starts at FC_WEIGHT_BOLD, so a demibold member is not marked bold.
        if (weight >= FC_WEIGHT_BOLD) traits |= kBoldTrait;
        const int width = integerOf(font, FC_WIDTH, FC_WIDTH_NORMAL);
        if (width < FC_WIDTH_NORMAL) traits |= kCondensedTrait;
        if (width > FC_WIDTH_NORMAL) traits |= kExpandedTrait;
        // Spacing at or above FC_MONO marks fixed pitch; proportional and dual spacing do not.
        if (integerOf(font, FC_SPACING, FC_PROPORTIONAL) >= FC_MONO) traits |= kFixedPitchTrait;
        // Example: a bold italic face at FC_WEIGHT_BOLD gives the tuple (9, 0x3, name, style).
        members.emplace_back(weightOf(weight), traits, name, stringOf(font, FC_STYLE));
    }
    // Tuples sort by weight scale first, then by trait bits (an upright member, with the italic
    // bit clear, precedes its italic twin), then by name.
    std::sort(members.begin(), members.end());
    nlohmann::json result = nlohmann::json::array();
    // Each row is reordered from the sort key into [PostScript name, style name, weight, traits].
    for (const auto& [weight, traits, name, face] : members) result.push_back({name, face, weight, traits});
    return result;
}

double Fonts::defaultLineHeightForFont(const std::string& name, double size) const {
    // A size that no font can have (not a number, infinite) finds no font.
    if (name.empty() || !(size > 0) || !std::isfinite(size)) return 0;
    // Pango counts in integer units of 1/1024 point: larger sizes are
    // measured at the largest one it holds with room and scaled, as outlines
    // scale.
    constexpr double kLargestMeasured = 100000;
    // Pango sizes are ints in units of 1/PANGO_SCALE; 100000 points times 1024 still fits an int.
    // A size of 250000 is measured at 100000 and multiplied by 2.5. An overflow to infinity, as
    // for 1e308, gives 0.
    if (size > kLargestMeasured) {
        const double height = defaultLineHeightForFont(name, kLargestMeasured) * (size / kLargestMeasured);
        return std::isfinite(height) ? height : 0;
    }
    // The installed font of that PostScript (or full) name.
    FcPattern* match = nullptr;
    // Takes the first listed font whose PostScript or full name equals the name. The pattern is
    // duplicated because the set is destroyed when the if statement ends.
    if (auto set = listFonts())
        for (int i = 0; i < set->nfont && !match; ++i)
            if (stringOf(set->fonts[i], FC_POSTSCRIPT_NAME) == name || stringOf(set->fonts[i], FC_FULLNAME) == name)
                match = FcPatternDuplicate(set->fonts[i]);
    // No match, or a failed listing, gives 0, as for an unknown font.
    if (!match) return 0;

    PangoFontDescription* description = pango_font_description_new();
    pango_font_description_set_family(description, stringOf(match, FC_FAMILY).c_str());
    const int weight = integerOf(match, FC_WEIGHT, FC_WEIGHT_REGULAR);
    // Pango weights use the OpenType scale, so fontconfig's value is converted; for example,
    // FC_WEIGHT_REGULAR becomes 400.
    pango_font_description_set_weight(description, static_cast<PangoWeight>(FcWeightToOpenType(weight)));
    const int slant = integerOf(match, FC_SLANT, FC_SLANT_ROMAN);
    // Only italic and oblique carry across; any other slant value is measured as normal.
    pango_font_description_set_style(description, slant == FC_SLANT_ITALIC    ? PANGO_STYLE_ITALIC
                                                  : slant == FC_SLANT_OBLIQUE ? PANGO_STYLE_OBLIQUE
                                                                              : PANGO_STYLE_NORMAL);
    // The size is truncated to whole Pango units.
    pango_font_description_set_size(description, static_cast<int>(size * PANGO_SCALE));
    // The description holds its own copy of the family string, so the pattern can be destroyed
    // here.
    FcPatternDestroy(match);

    // Points as units: a font map at 72 dots per inch.
    PangoFontMap* map = pango_cairo_font_map_new();
    // At 72 dots per inch one point is one pixel, so the metrics need no conversion beyond the
    // Pango scale.
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72.0);
    PangoContext* context = pango_font_map_create_context(map);
    double height = 0;
    // A font that fails to load leaves the height at 0.
    if (PangoFont* font = pango_font_map_load_font(map, context, description)) {
        PangoFontMetrics* metrics = pango_font_get_metrics(font, nullptr);
        // Dividing by PANGO_SCALE turns Pango units into points.
        height = static_cast<double>(pango_font_metrics_get_height(metrics)) / PANGO_SCALE;
        pango_font_metrics_unref(metrics);
        g_object_unref(font);
    }
    // The context, map and description are made anew on each call and released here, so nothing is
    // cached between calls.
    g_object_unref(context);
    g_object_unref(map);
    pango_font_description_free(description);
    return height;
}

}  // namespace quillon
